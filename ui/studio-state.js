// What the Clip Studio tab (studio.js) and its workspace share, below both: the one page state, the
// one music browser, the song-download listeners, each clip's edit info asked once, and the tab's
// screens the workspace opens. The tab fills in the browser and the screens when it starts.

const invoke = (cmd, args) => window.__BRENX__.core.invoke(cmd, args);

// The page state, one record for the module's lifetime.
const S = {
  view: 'home',
  clips: [],
  videos: [],
  byName: new Map(),
  projects: [],
  picker: null,
  music: { where: null, download: null },
  info: new Map(),
  montage: null,
  quick: null,
  exp: null,
  workspace: null,
  sig: '',
  working: false,
};

export function studioState() {
  return S;
}

// The tab's screens that the workspace opens: `openPicker`, `showMontage`, `libraryChanged`.
export const studioScreens = {};

let browser = null;
export function musicBrowser() {
  return browser;
}
export function setMusicBrowser(b) {
  browser = b;
}

// A clip's edit info (length, filmstrip, kill times), asked once per clip: the one way to it, so a
// question still on its way is awaited rather than taken for its answer. Resolves to the reply,
// or null when the program could not answer (asked again next time).
export function clipInfo(name, path = S.byName.get(name)?.file ?? name) {
  if (!S.info.has(name)) {
    const ask = invoke('clips_edit_info', { file: path }).then(
      (r) => (r !== null && typeof r === 'object' ? r : null),
      () => null,
    ).then((r) => {
      if (!r && S.info.get(name) === ask) S.info.delete(name);
      return r;
    });
    S.info.set(name, ask);
  }
  return S.info.get(name);
}
