// @ts-check
// The page's entry: wires its modules to each other, to the document and to the backend's
// events, then starts. The modules themselves start nothing when imported.
import * as announcements from "./announce.js";
import * as clock from "./clock.js";
import * as editor from "./editor.js";
import * as env from "./env.js";
import * as files from "./files.js";
import * as frame from "./frame.js";
import * as history from "./history.js";
import * as interrupted from "./interrupted.js";
import * as models from "./models.js";
import * as options from "./options.js";
import * as results from "./results.js";
import * as run from "./run.js";
import * as settings from "./settings.js";
import { automation, listen } from "./shell.js";
import * as text from "./text.js";
import * as updates from "./updates.js";
import * as watch from "./watch.js";
import * as zoom from "./zoom.js";

// The run button's rule depends on the files, the environment and the stored choices.
files.onChange(run.updateRunBtn);
env.onChange(() => {
  options.refresh();
  run.updateRunBtn();
});
// The window's offer of the voice detector downloads it in the Models… panel, where it shows.
options.onGetDetector(async (name) => {
  await models.openModels();
  await models.downloadFromCatalogue(name);
});
settings.onChange(() => {
  run.updateRunBtn();
  env.drawBadge();
});
// Review opens the editor; leaving it or finishing a run shows the history as it now is.
history.onReview((id, how) => editor.open(id, how));
editor.onClose(() => history.load());
run.onFinished(() => {
  history.load();
  env.refreshGpuCheck().catch(() => {
    // The pill keeps what it showed.
  });
});
watch.onBatchEnded(() => history.load());
// Closing the window with unsaved corrections asks first.
frame.guardClose(editor.confirmLeave);
frame.initCloseRequests();

// Tests drive the page's own modules; only a program started for automation offers them.
if (automation()) {
  Object.defineProperty(window, "__voxtrell_page", {
    value: Object.freeze({ announcements, clock, editor, env, files, frame, history, interrupted, models, options, results, run, settings, text, updates, watch, zoom }),
  });
}

listen("model-progress", models.onModelProgress);
run.wire();
updates.wire();
files.wire();
zoom.wire();
models.wire();
options.wire();
settings.wire();
env.wire();
editor.wire();
interrupted.wire();
watch.wire();
frame.initWindowControls();

// A module script runs after the document is parsed: the elements are all there.
env
  .loadEnv()
  .catch(() => {
    // Without an environment the page stays as loaded.
  })
  // The remembered model can only be chosen once the list holds the installed ones.
  .then(() => settings.loadSettings());
updates.checkForUpdate();
history.load();
interrupted.check();
watch.check();
