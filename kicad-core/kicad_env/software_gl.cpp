#include "kicad-core/kicad_env/software_gl.h"

#include <algorithm>
#include <array>

#include "kicad-core/kicad_env/download.h"
#include "kicad-core/kicad_env/kicad_upkeep.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace software_gl_files {

constexpr std::array<std::string_view, 3> kMesaDlls = {"opengl32.dll", "libgallium_wgl.dll", "dxil.dll"};
constexpr std::array<std::string_view, 7> kRedirectedPrograms = {
    "kicad.exe", "pcbnew.exe", "eeschema.exe", "gerbview.exe", "pl_editor.exe", "bitmap2component.exe",
    "pcb_calculator.exe"};

std::string forward_slashes(const std::filesystem::path& p) {
  std::string text = path_to_utf8(p);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Our own files in KiCad's folder: a link planted under a DLL's name is
// replaced, never written through. Each is recorded with its digest, so the
// clean-up later removes it only while it is still ours.
std::optional<kplat::ReplaceFailure> write_own_file(const std::filesystem::path& path, std::string_view bytes) {
  kplat::ReplaceOptions options;
  options.follow_links = false;
  std::optional<kplat::ReplaceFailure> failed = kplat::replace_file_atomic(path, bytes, options);
  if (!failed) record_written_file(path, bytes);
  return failed;
}

bool refused_for_rights(const kplat::ReplaceFailure& failure) {
  return failure.stage == kplat::ReplaceFailure::Stage::ReadOnly ||
         failure.reason.find("ermission denied") != std::string::npos ||
         failure.reason.find("ccess is denied") != std::string::npos;
}

const ZipEntry* entry_named(const ZipDirectory& zip, std::string_view name) {
  for (const ZipEntry& e : zip.entries) {
    const std::size_t slash = e.name.rfind('/');
    if ((slash == std::string::npos ? std::string_view(e.name) : std::string_view(e.name).substr(slash + 1)) == name)
      return &e;
  }
  return nullptr;
}

// The three DLLs into one folder: nothing on success, else the folder's error.
std::optional<std::string> deploy_into(const ZipDirectory& zip, const std::filesystem::path& folder) {
  const std::string shown = forward_slashes(folder);
  for (const std::string_view dll : kMesaDlls) {
    const ZipEntry* entry = entry_named(zip, dll);
    if (!entry) return shown + ": " + std::string(dll) + " missing from the Mesa zip";
    Result<Bytes> bytes = read_zip_entry(zip, *entry);
    if (!bytes) return shown + ": " + std::string(dll) + ": " + bytes.error().message;
    const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (std::optional<kplat::ReplaceFailure> failed = write_own_file(folder / dll, view)) {
      if (refused_for_rights(*failed)) return shown + ": permission denied (writing KiCad's bin needs elevation)";
      return shown + ": " + failed->reason;
    }
  }
  std::error_code ec;
  for (const std::string_view exe : kRedirectedPrograms)
    if (std::filesystem::is_regular_file(folder / exe, ec))
      (void)write_own_file(folder / (std::string(exe) + ".local"), "");
  return std::nullopt;
}

}  // namespace software_gl_files

using namespace software_gl_files;

std::vector<std::filesystem::path> software_gl_targets(const std::vector<KicadInstall>& installs) {
  std::vector<std::filesystem::path> out;
  for (const KicadInstall& install : installs) {
    std::filesystem::path dir(install.binDir.empty() ? install.baseDir : install.binDir);
    if (dir.empty()) continue;
    if (!dir.has_filename()) dir = dir.parent_path();  // "C:/KiCad/bin/" names the folder "bin"
    if (ascii_lower(path_to_utf8(dir.filename())) != "bin") dir /= "bin";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
  }
  return out;
}

namespace software_gl_files {

Result<SoftwareGlDeployment> deploy_from(const Result<ZipDirectory>& zip, const std::vector<std::filesystem::path>& targets,
                                         const std::function<void(const std::string&)>& deployed) {
  if (!zip) return core_error("download_failed", zip.error().message);
  SoftwareGlDeployment out;
  for (const std::filesystem::path& folder : targets) {
    if (std::optional<std::string> error = deploy_into(*zip, folder)) {
      out.errors.push_back(std::move(*error));
      continue;
    }
    out.enabledIn.push_back(forward_slashes(folder));
    if (deployed) deployed(out.enabledIn.back());
  }
  return out;
}

}  // namespace software_gl_files

Result<SoftwareGlDeployment> deploy_software_gl(ByteView package, const std::vector<std::filesystem::path>& targets,
                                                const std::function<void(const std::string&)>& deployed) {
  return software_gl_files::deploy_from(read_zip_directory(package), targets, deployed);
}

Result<SoftwareGlDeployment> enable_software_gl(const std::string& url, const FetchOptions& fetch,
                                                const std::vector<std::filesystem::path>& targets,
                                                const std::function<void(const std::string&)>& deployed) {
  if (targets.empty()) return SoftwareGlDeployment{};
  // The package goes to a file beside its first destination, checked against
  // its pin there before a single entry is read, and is removed afterwards:
  // it is never held whole in memory.
  const std::filesystem::path staged = targets.front() / ".zelk-mesa-download.zip";
  Result<DownloadInfo> saved = save_pcm_url(url, staged, fetch);
  if (!saved) return saved.error();
  Result<SoftwareGlDeployment> done = [&] {
    return software_gl_files::deploy_from(open_zip_file(staged, fetch.most_bytes), targets, deployed);
  }();
  std::error_code ignored;
  std::filesystem::remove(staged, ignored);
  return done;
}

}  // namespace kcore
