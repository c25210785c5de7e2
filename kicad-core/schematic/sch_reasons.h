#pragma once
// Why a schematic read, render, lint or edit failed, carried on the error
// (kcore::with_reason) for the verb layer to word its advice.

namespace kcore {

enum class SchReason {
  // reading a sheet and its netlist
  NotASchematic,
  SchematicMissing,
  BoardGivenForSchematic,
  NotSchematicHeader,
  NetlistFormatUnknown,
  NetlistTimedOut,
  NetlistCliFailed,
  NetlistUnparsed,
  NetlistFileUnreadable,
  NetlistFileUnparsable,
  NetlistSchematicMissing,
  NetlistNeedsCli,
  // rendering and baselines
  PlotFailed,
  BaselineUnwritable,
  NoBaseline,
  BaselineDamaged,
  RenderWidthOutOfRange,
  OutputDirUnwritable,
  ExportUnreadable,
  SvgNotRasterised,
  SheetSvgMissing,
  // library files
  LibraryPathMissing,
  LibraryExtensionUnknown,
  LibraryFolderEmpty,
  LibraryNotFileOrFolder,
  // paper
  PaperUnknown,
  PaperOrientationUnknown,
  // sheet symbols
  NoFreeSheetPinSlot,
};

}  // namespace kcore
