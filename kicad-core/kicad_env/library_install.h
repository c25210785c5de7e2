#pragma once
// What every library install shares: the rule a name must pass before it
// becomes a file or folder name, the maker's footprint and model folders,
// folder copies that replace a library in one rename, and the two facts read
// out of footprint text (its first name and its quoted 3D-model paths).
// Every change of a library table or of the maker's libraries happens under
// LibraryFilesLock (lib_tables.h).

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"

namespace kcore {

struct KicadPaths;

inline constexpr const char* kMakerFootprintNickname = "Zelk";
inline constexpr const char* kMakerFootprintDescription = "Zelk Bridge - custom footprints";
inline constexpr const char* kInstalledLibraryDescription = "Installed by Zelk Bridge";

// Why a name taken from a caller or from a file's content may not name a
// file or folder of an install, or none when it may: it is empty, holds '/',
// '\', ':' or a control character, or holds "..". Such a name could leave
// its folder or be unreachable as Library:Item.
std::optional<std::string> install_name_problem(std::string_view name);

// Why bytes named `file_name` are no 3D model KiCad reads, or none when they
// are one: the extension is .step/.stp, .wrl, or the compressed .stpz/.wrz,
// and the content starts as that kind does (STEP "ISO-10303-21;", VRML
// "#VRML", the compressed ones a gzip or zip header). Only models are copied
// into the maker's model folder, never another file a caller names.
std::optional<std::string> model_file_problem(std::string_view file_name, std::string_view bytes);

// The quoted name of the first (footprint "<name>" ...) list: white space
// must stand between the head and the quote, and an empty or unquoted name
// is skipped for the next list. A backslash takes the next character.
std::optional<std::string> first_footprint_name(std::string_view text);

// One quoted path of a (model "<path>" ...) list, as written, and the byte
// offset of its opening quote.
struct ModelReference {
  std::string path;
  std::size_t quote = 0;
};
// Every quoted model path, in text order ("(model" then white space then a
// quote; unquoted paths and heads such as "(models" do not count).
std::vector<ModelReference> model_references(std::string_view text);

// The text with its first model reference pointing at `model_path` (its
// offset, scale and rotate kept), or with a new model list put before the
// footprint's last ")" when it has none.
std::string point_first_model_at(std::string_view text, std::string_view model_path);
// The text with every (model ...) list removed and one list of `model_path`
// as the footprint's last child.
std::string replace_models_with(std::string_view text, std::string_view model_path);
// The text with each reference whose file name (after the last '/' or '\')
// is a key of `installed` pointing at that key's path; `rewritten` counts them.
std::string repoint_model_references(std::string_view text, const std::map<std::string, std::string>& installed,
                                     std::size_t& rewritten);

// The .kicad_mod files directly in the folder (extension letter case
// ignored), in path order; none when it cannot be read.
std::vector<std::filesystem::path> list_kicad_mod_files(const std::filesystem::path& folder);

// The maker's footprint library: the global fp-lib-table's "Zelk" row, its
// URI expanded, else Zelk.pretty in the user's footprints folder. Nothing is
// created.
std::filesystem::path zelk_footprint_library_dir(const KicadPaths& paths, const std::filesystem::path& user_dir);
// The maker's 3D models: 3dmodels/Zelk in the user's folder.
std::filesystem::path zelk_model_dir(const std::filesystem::path& user_dir);

// "source_is_target" when copying `source` to `target` would read what it
// writes: the same place, or one inside the other (links followed).
Status check_source_is_not_target(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies a folder tree (regular files and folders; links are copied as the
// files they name) onto `target`, merging and overwriting. Fails with
// "copy_failed" and the file that could not be copied; files copied before
// stay.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// A folder built beside `target` and then swapped into its place, so a
// failed build leaves the old folder whole. The old folder is kept as
// "{target}.zelk-bak" (replacing an earlier one); an unfinished staging
// folder is removed when the object goes.
class StagedFolder {
 public:
  // Creates the staging sibling. Fails with "copy_failed".
  static Result<StagedFolder> open(const std::filesystem::path& target);
  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&&) = delete;
  StagedFolder(const StagedFolder&) = delete;
  ~StagedFolder();

  const std::filesystem::path& dir() const { return staging_; }
  // Puts the staging folder in the target's place. Fails with "write_failed";
  // the old folder is then back in its place.
  Status commit();

 private:
  StagedFolder(std::filesystem::path target, std::filesystem::path staging)
      : target_(std::move(target)), staging_(std::move(staging)) {}
  std::filesystem::path target_;
  std::filesystem::path staging_;
};

// ---- KiCad's verdict on footprints ----

// KiCad's own verdict on a footprint library folder (every footprint
// plotted), or on one footprint text staged alone as candidate.pretty in a
// private scratch folder that is removed again. Never fails: no kicad-cli,
// no answer in time or no scratch folder is an unknown verdict (ok none).
ParserVerdict judge_footprint_library(const std::optional<std::filesystem::path>& cli,
                                      const std::filesystem::path& pretty);
ParserVerdict judge_footprint_text(const std::optional<std::filesystem::path>& cli, std::string_view text,
                                   std::string_view name);
// "kicad_refuses_footprint" (detail `kicadParser`) when KiCad refused.
Status footprint_refusal(const ParserVerdict& verdict, std::string_view what);

// ---- installs ----

// Whether the table's row of that nickname already names `uri` (false: no
// such row). A row naming another place fails with "row_points_elsewhere"
// (details `registeredPath`, `installPath`); an unreadable table with
// "lib_table_unreadable".
Result<bool> library_registered_here(const KicadPaths& paths, const std::filesystem::path& table_path,
                                     std::string_view name, const std::string& uri);
// Adds the row under the library files' lock. Fails with "write_failed".
Status add_library_row(const std::filesystem::path& table_path, const std::string& name, const std::string& uri,
                       const std::string& description);

// Where a library install put things, for its reply.
struct LibraryInstall {
  std::string name;  // the table row's nickname
  std::string uri;   // the installed library, forward slashes
  bool alreadyRegistered = false;
  std::optional<std::string> model3d;  // the installed single model
  std::size_t modelsInstalled = 0;
  std::size_t modelRefsRewritten = 0;
  std::vector<std::string> warnings;  // what was asked and could not be done
  std::optional<ParserVerdict> verdict;  // KiCad's, on a footprint library
};

struct FootprintLibraryRequest {
  std::filesystem::path source;  // a .pretty folder or one .kicad_mod file
  std::string libraryName;       // empty: the source's file stem
  std::string description = kInstalledLibraryDescription;
  std::filesystem::path model3d;    // one model file, or empty
  std::filesystem::path modelsDir;  // a folder of models; empty: "3dmodels" beside a .pretty source
};

// Copies the library under the user's footprints folder (a .pretty replaced
// in one rename; one .kicad_mod goes into <name>.pretty under the name it
// declares), its models into 3dmodels/<name>.3dshapes with the installed
// footprints' references pointed at them, and adds its fp-lib-table row.
// Every name passes install_name_problem first, and KiCad's verdict must not
// be a refusal. Errors, all but the last two with nothing written:
// "source_not_found", "invalid_footprint_source", "kicad_refuses_footprint",
// "invalid_library_name", "invalid_footprint_name", "source_is_target",
// "kicad_user_dir_not_found", "lib_table_unreadable", "row_points_elsewhere"
// (details `registeredPath`, `installPath`), "copy_failed", "write_failed".
Result<LibraryInstall> install_footprint_library(const KicadPaths& paths, const FootprintLibraryRequest& request);

struct SymbolLibraryRequest {
  std::filesystem::path source;  // a .kicad_sym file, or a folder of them
  std::string libraryName;       // empty: the source's file stem
  std::string description = kInstalledLibraryDescription;
};

// Copies the library into the user's symbols folder (a folder replaced in
// one rename, a file written atomically with its backup) and adds its
// sym-lib-table row. KiCad's verdict is the caller's to ask first. Errors as
// install_footprint_library's, without the footprint ones.
Result<LibraryInstall> install_symbol_library(const KicadPaths& paths, const SymbolLibraryRequest& request);

struct MakerFootprintRequest {
  std::string text;           // the .kicad_mod text
  std::string footprintName;  // the installed file's stem
  std::optional<std::string> modelName;  // the model's file name; its folders are dropped
  std::string modelBytes;
  // The mode of the file the model was read from: the copy is never more
  // open than its source.
  std::optional<std::filesystem::perms> modelSourcePerms;
};

struct MakerFootprintInstall {
  std::filesystem::path installed;
  bool existedBefore = false;
  bool unchanged = false;   // the file held exactly this text and was left alone
  bool registered = false;  // this call added the "Zelk" row
  std::optional<std::string> model3d;  // forward slashes
  ParserVerdict verdict;  // KiCad's, on the footprint as written
};

// Writes the footprint into the maker's library (zelk_footprint_library_dir),
// its model into 3dmodels/Zelk with the footprint's first reference pointed
// at it, and adds the "Zelk" fp-lib-table row when there is none. Errors:
// "invalid_footprint_name", "invalid_model_name", "kicad_refuses_footprint"
// (nothing written),
// "kicad_user_dir_not_found", "write_failed", "lib_table_unreadable",
// "kicad_file_refused" and the like of write_checked_with_backup.
Result<MakerFootprintInstall> install_maker_footprint(const KicadPaths& paths, const MakerFootprintRequest& request);

}  // namespace kcore
