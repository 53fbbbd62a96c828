// Draws the page at the main window's size with a realistic environment and
// results, for docs/screenshot-page.png. Run: node screenshot.mjs [out.png]
import path from "node:path";
import { startServer, launchBrowser, openPage, SRC_DIR } from "./harness.mjs";

const out = process.argv[2] || path.join(SRC_DIR, "..", "docs", "screenshot-page.png");
const home = "/home/ana/Recordings";
const files = [`${home}/team-meeting-2024-05-14.m4a`, `${home}/interview-maria.mp3`, `${home}/lecture-week3.mkv`];
const results = [
  {
    input: files[0], ok: true, engine: "GPU", seconds: 48.2, error: null,
    outputs: [`${home}/team-meeting-2024-05-14.txt`, `${home}/team-meeting-2024-05-14.srt`],
    text: "Buenos días a todos. Empezamos con el repaso del trimestre: las ventas subieron un doce por ciento y el equipo de soporte cerró casi todos los casos abiertos.\nDespués hablamos del calendario de lanzamientos para junio.",
  },
  {
    input: files[1], ok: true, engine: "GPU", seconds: 21.7, error: null,
    outputs: [`${home}/interview-maria.txt`, `${home}/interview-maria.vtt`],
    text: "—¿Cuándo empezaste a trabajar con sonido?\n—Hace unos diez años, grabando a mi abuela contar historias del pueblo.",
  },
  { input: files[2], ok: false, engine: "GPU", seconds: 0.4, error: "ffmpeg failed (exit 1): Invalid data found when processing input", outputs: [], text: "" },
];

const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server.url, {
    replies: {
      detect_env: { result: {
        gpu: true, gpu_name: "NVIDIA GeForce RTX 4070", gpu_engine: true, cpu_engine: true, ffmpeg: true,
        models: [
          { file: "ggml-base.bin", label: "base", size_mb: 142 },
          { file: "ggml-large-v3-turbo.bin", label: "large-v3-turbo", size_mb: 1549 },
        ],
      } },
      transcribe: { result: results },
    },
  });
  await page.evaluate((f) => window.__voxtrell_page.files.addFiles(f), files);
  await page.check("#fmt-srt");
  await page.click("#run-btn");
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  await page.evaluate(() => document.querySelectorAll(".panel").forEach((p) => p.scrollTo(0, 0)));
  await page.mouse.move(0, 700);
  await page.screenshot({ path: out });
  console.log("wrote " + out);
} finally {
  await browser.close();
  await server.close();
}
