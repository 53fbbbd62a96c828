// @ts-check
// The update bar: a newer release offered, downloaded with progress and installed.
import { announce } from "./announce.js";
import { $, button } from "./dom.js";
import { invoke, listen } from "./shell.js";
import { errorText } from "./text.js";

let installing = false;

export function isUpdateInstalling() {
  return installing;
}

export async function checkForUpdate() {
  let info;
  try {
    info = await invoke("check_update");
  } catch (err) {
    console.warn("update check skipped:", errorText(err));
    return;
  }
  if (info && typeof info.version === "string" && info.version !== "") {
    $("update-text").textContent = "Voxtrell " + info.version + " is available.";
    $("update-bar").classList.remove("hidden");
  }
}

async function installUpdate() {
  if (installing) return;
  installing = true;
  const btn = button("update-btn");
  btn.disabled = true;
  btn.textContent = "Updating…";
  try {
    await invoke("install_update");
    // Success ends this process; nothing is left to do here.
  } catch (err) {
    $("update-text").textContent = "Update failed: " + errorText(err);
    announce(/** @type {string} */ ($("update-text").textContent));
    btn.disabled = false;
    btn.textContent = "Retry";
    installing = false;
  }
}

export function wire() {
  listen("update-progress", (pct) => {
    $("update-text").textContent = "Downloading update… " + (Math.round(Number(pct)) || 0) + "%";
  });
  $("update-btn").addEventListener("click", () => installUpdate());
}
