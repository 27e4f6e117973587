// The Clip Studio workspace: a layer over home and the picker in which a project is edited.
// Opens `project`; calls `onClose(project)` when it closes, with the saved project or none.
export function openWorkspace(project, { banner, onClose } = {}) {
  void project;
  void banner;
  void onClose;
}
