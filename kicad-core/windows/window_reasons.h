#pragma once
// Why a window, launch or editor step failed, carried on the error
// (kcore::with_reason) for the verb layer to word its advice.

namespace kcore::windows {

enum class WindowReason {
  // starting KiCad and its editors
  KicadExeMissing,
  StuckProcesses,
  StuckProcessesAfterOpen,
  ManagerDidNotOpen,
  EditorBusy,
  EditorStarting,
  SymbolEditorNeverOpened,
  FootprintEditorNeverOpened,
  NoLauncherHost,
  LaunchProjectRelative,
  LaunchProjectMissing,
  LaunchNotAProject,
  KicadNotFound,
  // opening a document
  NamesakeBoard,
  KicadNotInstalled,
  OpenPathMissing,
  OpenFileMissing,
  FileTooNewForKicads,
  NoDisplay,
  IpcApiOffUnlisted,
  // the footprint preview
  PreviewNotFootprint,
  PreviewContentMissing,
  PreviewNotBase64,
  PreviewNoLayer,
  PreviewUnreadable,
  PreviewUnwritable,
  // screenshots
  CaptureWidthOutOfRange,
  // teardrops
  TeardropControlFailed,
  TeardropApplyFailed,
  TeardropNoEditor,
  TeardropBoardNotOpen,
  TeardropMenuFailed,
  TeardropMenuMissing,
  TeardropDialogStillOpen,
  // the platform layer
  NotSupportedOnPlatform,
  PlatformRefused,
};

}  // namespace kcore::windows
