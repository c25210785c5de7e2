#pragma once
// What every board edit takes beside its routine (which board, which road,
// the caller's revision) and what it ended with, on the road that answered.
// The verb fills the request from its arguments and words the reply from the
// outcome; nothing here reads an argument or builds a reply.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"

namespace kcore {

// "auto" edits the live editor when it serves the board, else the file.
enum class EditSource : std::uint8_t { Auto, Live, File };

// The board as the live road looks for it.
struct LiveTarget {
  bool filePathGiven = false;             // a filePath was sent, whatever it holds
  std::optional<std::string> filePath;    // that filePath, when a text
  std::optional<std::string> socketPath;  // the editor's socket, when a text
  bool socketPathInvalid = false;         // a socketPath was sent that is no text
  std::chrono::milliseconds callTimeout{5000};
};

struct BoardEditRequest {
  EditSource source = EditSource::Auto;
  std::optional<std::string> boardFile;         // the closed file (filePath, else boardPath)
  LiveTarget live;
  bool dryRun = false;
  std::optional<std::string> expectedRevision;  // the revision the caller read
  // The live road takes the board's own revision when the caller gave none.
  bool revisionOptionalLive = false;
  bool validate = true;  // live: KiCad's DRC on a snapshot before a copper edit
  bool save = false;     // live: KiCad saves the board after the commit
};

enum class EditRoad : std::uint8_t { File, Live };

// Where an edit stopped; the verb words the failure by it.
enum class EditStop : std::uint8_t {
  None,       // the edit went through, or a dry run found it sound
  BoardLoad,  // the closed file could not be read (the error carries its own advice)
  StaleFile,  // the file is not the revision the caller read (detail currentRevision)
  FileEdit,   // the routine or the write refused; nothing written unless the error says so
  Live,       // the live road failed
};

// The closed file after the write road.
struct BoardWritten {
  std::string boardPath;      // forward slashes
  bool mutated = false;
  bool dryRun = false;        // checked against the file, nothing written
  bool unchanged = false;     // the edit changed nothing
  std::string revision;       // of the file now
  std::string backup;         // the previous file, when written
  bool verified = false;      // the read-back shows every planned footprint
  std::shared_ptr<const nlohmann::json> readback;  // one row per placement check
  std::optional<std::string> readbackProblem;      // why KiCad cannot read the written board back
};

// How the plan was made on the live board.
enum class LiveCommitKind : std::uint8_t {
  ReplaceItems,      // items deleted and created, or KiCad's own flip
  UpdateFootprints,  // footprints changed in place
  UpdateTracks,      // tracks changed in place
  UpdatePours,       // zone settings changed in place
  MoveFootprints,    // footprints moved in place with their children
};

// Where a live edit that went through ended.
enum class LiveEnd : std::uint8_t {
  Unchanged,   // the board already matched: no commit
  DryRun,      // checked against the live board, no commit
  Committed,   // one Undo step, read back as planned
  Unverified,  // one Undo step, but the read-back differs from the plan
  Unread,      // one Undo step, but the board could not be read back
};

// The live board after the live road.
struct LiveEdited {
  std::string revision;                                 // the editor's board after the edit
  std::shared_ptr<const nlohmann::json> record;         // what the routine changed
  std::shared_ptr<const nlohmann::json> nativeAttempt;  // a flip: why KiCad's own flip was (not) used
  std::shared_ptr<const nlohmann::json> reply;          // the live commit's own record keys
  LiveCommitKind kind = LiveCommitKind::ReplaceItems;
  LiveEnd end = LiveEnd::Committed;
};

struct BoardEditOutcome {
  EditRoad road = EditRoad::File;
  EditStop stop = EditStop::None;
  std::optional<CoreError> error;                 // when stop is not None
  std::shared_ptr<const nlohmann::json> record;   // what the routine changed
  BoardWritten file;                              // road File
  LiveEdited live;                                // road Live
  std::optional<CoreError> liveFallback;          // why an "auto" edit left the live road
  // A live edit asked with a 16-digit revision answers in kind.
  std::optional<std::string> kicadRevision;
  std::optional<std::string> standardRevision;

  bool ok() const { return stop == EditStop::None; }
};

}  // namespace kcore
