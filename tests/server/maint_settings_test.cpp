// The maintenance verbs that prepare the user's KiCad, through the real
// server on a private HOME: the 3D viewer's toggles in KiCad's own
// 3d_viewer.json, the first-run warm-up and the taskbar identity repair. A
// process named like KiCad's PCB editor, started with the server's settings
// root or another one, shows which running KiCad blocks a settings write.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/occt_draw.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/server_process.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

extern char** environ;

namespace {

struct MaintSettingsOptions {
  static const fs::path& config_home() {
    static const fs::path dir = trelvo_test::make_temp_dir("maint-settings-config-");
    return dir;
  }
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}.with_env("XDG_CONFIG_HOME", config_home().string());
  }
  static constexpr bool kWarmUp = true;
};

// A stand-in for a running PCB editor: a copy of sleep named "pcbnew", with
// the settings root its environment gives (none at all when `config_home` is
// empty: no HOME, XDG_CONFIG_HOME or KICAD_CONFIG_HOME). Stopped by pid when
// dropped; it outlives any test on a loaded machine, where a stand-in that
// exited early would read as a KiCad that has closed. With `seconds` "0" it
// ends at once and stays unreaped: a KiCad that has closed, still listed.
class NamedLikeKicad {
 public:
  NamedLikeKicad(const fs::path& dir, const fs::path& config_home, const std::string& seconds = "900") {
    const fs::path exe = dir / "pcbnew";
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("HOME=") ||
          entry.starts_with("KICAD_CONFIG_HOME=") || entry.starts_with("APPDATA="))
        continue;
      env.push_back(entry);
    }
    if (!config_home.empty()) env.push_back("XDG_CONFIG_HOME=" + config_home.string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = exe.string(), a1 = seconds;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    if (posix_spawn(&pid_, a0.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    // posix_spawn returns once the child has left our memory, before the
    // kernel has given it its new name and environment: wait for both, as a
    // KiCad that has started shows them (unbounded: no timing is asserted).
    if (pid_ > 0 && seconds != "0")
      while (trelvo_test::read_file("/proc/" + std::to_string(pid_) + "/comm") != "pcbnew\n" ||
             trelvo_test::read_file("/proc/" + std::to_string(pid_) + "/environ").empty())
        ::usleep(1000);
  }
  ~NamedLikeKicad() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Waits (unbounded: no timing is asserted) until it has ended unreaped.
  void wait_ended() const {
    std::string stat;
    while ((stat = trelvo_test::read_file("/proc/" + std::to_string(pid_) + "/stat")).find(") Z ") ==
           std::string::npos)
      ::usleep(10000);
  }

 private:
  pid_t pid_ = -1;
};

class MaintSettings : public trelvo_test::SharedServerTest<MaintSettingsOptions> {
 protected:
  static void TearDownTestSuite() {
    trelvo_test::SharedServerTest<MaintSettingsOptions>::TearDownTestSuite();
    std::error_code ec;
    fs::remove_all(MaintSettingsOptions::config_home(), ec);
  }
  // The 3d_viewer.json the server edits, from its read-only answer.
  static fs::path viewer_file() {
    json read = call("kicad_3d_viewer_settings", json::object());
    EXPECT_TRUE(read["viewer"]["settingsFile"].is_string()) << read.dump();
    return fs::path(read["viewer"]["settingsFile"].get<std::string>());
  }
};

TEST_F(MaintSettings, ViewerTogglesChangeOnlyWhatIsAskedAndKeepTheRestOfTheFile) {
  const fs::path file = viewer_file();
  ASSERT_EQ(file.parent_path().parent_path(), MaintSettingsOptions::config_home() / "kicad");
  const fs::path backup = fs::path(file).concat(".zelk.bak");
  fs::remove(backup);
  const std::string original =
      R"({"camera":{"animation_enabled":false},"render":{"opengl_AA_mode":2,"show_footprints_insert":true},)"
      R"("meta":{"version":4}})";
  fs::create_directories(file.parent_path());
  trelvo_test::write_file(file, original);

  // Not const: a reply without a key then fails its check with the reply
  // printed, rather than aborting the whole run on json's const lookup.

  // No toggle asked: read only, the file's values reported.
  json read = call("kicad_3d_viewer_settings", {{"smd", nullptr}});
  EXPECT_EQ(read["success"], true) << read.dump();
  EXPECT_EQ(read["mutated"], false);
  EXPECT_EQ(read["viewer"]["known"], true);
  EXPECT_EQ(read["viewer"]["flags"]["smd"], true);
  EXPECT_EQ(read["_hint"].get<std::string>().rfind("Read only.", 0), 0u);

  // Bad values refuse before anything is written.
  const std::pair<json, std::string> kBad[] = {
      {{{"dnp", "yes"}}, "dnp must be true or false"},
      {{{"smd", false}, {"throughHole", 1}}, "throughHole must be true or false"},
  };
  for (const auto& [args, message] : kBad) {
    json r = call("kicad_3d_viewer_settings", args);
    EXPECT_EQ(r["errorCode"], "bad_arg") << r.dump();
    EXPECT_EQ(r["error"], message);
    EXPECT_EQ(r["mutated"], false);
    EXPECT_EQ(trelvo_test::read_file(file), original);
  }

  // smd off; virtual null asks nothing.
  json wrote = call("kicad_3d_viewer_settings", {{"smd", false}, {"virtual", nullptr}, {"dnp", false}});
  EXPECT_EQ(wrote["success"], true) << wrote.dump();
  EXPECT_EQ(wrote["mutated"], true);
  EXPECT_EQ(wrote["changed"], json({{"smd", false}, {"dnp", false}}));
  EXPECT_EQ(wrote["before"]["smd"], true);
  EXPECT_EQ(wrote["viewer"]["flags"]["smd"], false);
  EXPECT_EQ(wrote["backup"], backup.generic_string());
  EXPECT_EQ(trelvo_test::read_file(backup), original);
  const json now = json::parse(trelvo_test::read_file(file));
  json want = json::parse(original);
  want["render"]["show_footprints_insert"] = false;
  want["render"]["show_footprints_dnp"] = false;
  EXPECT_EQ(now, want);
  EXPECT_FALSE(now["render"].contains("show_footprints_virtual"));
  EXPECT_EQ(trelvo_test::read_file(file), want.dump(2) + "\n");

  // Asking for what is already there writes nothing, and keeps the backup.
  const std::string written = trelvo_test::read_file(file);
  json again = call("kicad_3d_viewer_settings", {{"smd", false}});
  EXPECT_EQ(again["mutated"], false) << again.dump();
  EXPECT_EQ(again["_hint"], "Every requested toggle already had that value; nothing was written.");
  EXPECT_EQ(trelvo_test::read_file(file), written);
  EXPECT_EQ(trelvo_test::read_file(backup), original);

  // A file that is no JSON object starts afresh rather than failing.
  trelvo_test::write_file(file, "[1,2");
  json fresh = call("kicad_3d_viewer_settings", {{"throughHole", false}});
  EXPECT_EQ(fresh["mutated"], true) << fresh.dump();
  EXPECT_EQ(json::parse(trelvo_test::read_file(file)), json({{"render", {{"show_footprints_normal", false}}}}));
  EXPECT_EQ(trelvo_test::read_file(backup), "[1,2");
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename().string().find("zelk-tmp"), std::string::npos) << e.path();
}

TEST_F(MaintSettings, OnlyAKicadOnTheSameSettingsRootBlocksAWrite) {
  const fs::path file = viewer_file();
  trelvo_test::TempDir bin("maint-settings-bin-");
  trelvo_test::TempDir elsewhere("maint-settings-other-");
  {
    NamedLikeKicad ours(bin.path, MaintSettingsOptions::config_home());
    ASSERT_GT(ours.pid(), 0);
    const std::string before = trelvo_test::read_file(file);
    // Not const: a reply without a key then fails the check with its dump
    // rather than aborting on json's const lookup.
    json refused = call("kicad_3d_viewer_settings", {{"smd", true}});
    EXPECT_EQ(refused["errorCode"], "kicad_running") << refused.dump();
    EXPECT_EQ(refused["mutated"], false);
    EXPECT_NE(std::find(refused["kicadPids"].begin(), refused["kicadPids"].end(), json(ours.pid())),
              refused["kicadPids"].end())
        << refused.dump();
    EXPECT_TRUE(refused["viewer"].is_object());
    EXPECT_EQ(trelvo_test::read_file(file), before);
    // A value that is no boolean still asks for a write: the running KiCad
    // is told first, as closing it is the step before any retry.
    json bad_while_running = call("kicad_3d_viewer_settings", {{"dnp", "yes"}});
    EXPECT_EQ(bad_while_running["errorCode"], "kicad_running") << bad_while_running.dump();
    EXPECT_EQ(bad_while_running["mutated"], false);
    // Reading is never refused.
    EXPECT_EQ(call("kicad_3d_viewer_settings", json::object())["success"], true);

    json warm = call("kicad_prewarm", json::object());
    EXPECT_EQ(warm["ok"], true) << warm.dump();
    for (const json& step : warm["steps"])
      if (step["step"] == "config") {
        EXPECT_TRUE(step.contains("skipped")) << step.dump();
        // It names the KiCad it stepped aside for.
        const json& pids = step["kicadPids"];
        EXPECT_NE(std::find(pids.begin(), pids.end(), json(ours.pid())), pids.end()) << step.dump();
      }
    EXPECT_TRUE(warm["output"].get<std::string>().ends_with(" (config skipped: KiCad is running).")) << warm.dump();
  }
  // A KiCad keeping its settings under another root never rewrites this
  // file; nor does one started with no home in its environment, which keeps
  // them in its owner's home folder as the user database gives it.
  NamedLikeKicad other(bin.path, elsewhere.path);
  ASSERT_GT(other.pid(), 0);
  NamedLikeKicad homeless(elsewhere.path, fs::path());
  ASSERT_GT(homeless.pid(), 0);
  // Nor does one on this root that has ended and is not yet reaped (its
  // environment no longer reads), as when an editor of another test closes.
  trelvo_test::TempDir ended_bin("maint-settings-ended-");
  NamedLikeKicad ended(ended_bin.path, MaintSettingsOptions::config_home(), "0");
  ASSERT_GT(ended.pid(), 0);
  ended.wait_ended();
  const json wrote = call("kicad_3d_viewer_settings", {{"smd", false}, {"throughHole", true}});
  EXPECT_EQ(wrote["success"], true) << wrote.dump();
}

TEST_F(MaintSettings, PrewarmSeedsEachConfigOnceAndRepairsTheTaskbar) {
  const json first = call("kicad_prewarm", json::object());
  ASSERT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["warmed"], true);
  ASSERT_GE(first["steps"].size(), 3u);
  EXPECT_EQ(first["steps"][0]["step"], "detect");
  ASSERT_FALSE(first["steps"][0]["installs"].empty()) << "no KiCad detected: run with the shim on PATH";
  const std::string version = first["steps"][0]["installs"][0]["cli"];
  EXPECT_EQ(first["output"], "KiCad " + version +
                                 " ready: CLI warm, first-run config seeded, setup wizard marked done, taskbar "
                                 "shortcuts checked.");
  std::size_t configs = 0;
  for (const json& step : first["steps"]) {
    if (step["step"] != "config") continue;
    ++configs;
    EXPECT_EQ(step["ok"], true) << step.dump();
    EXPECT_TRUE(step["errors"].empty()) << step.dump();
    EXPECT_TRUE(step["wizardError"].is_null());
  }
  EXPECT_GE(configs, 1u);
  const json& taskbar = first["steps"].back();
  EXPECT_EQ(taskbar["step"], "taskbar");
  EXPECT_EQ(taskbar["ok"], true) << taskbar.dump();
  // No Start Menu here (no APPDATA): the step is skipped, not failed.
  EXPECT_TRUE(taskbar["skipped"].is_string()) << taskbar.dump();

  // Each seeded folder holds KiCad's first-run answers.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(MaintSettingsOptions::config_home() / "kicad")) {
    if (!fs::exists(e.path() / "kicad.json")) continue;
    ++folders;
    const json kicad = json::parse(trelvo_test::read_file(e.path() / "kicad.json"));
    EXPECT_EQ(kicad["system"]["first_run_shown"], true) << e.path();
    const json common = json::parse(trelvo_test::read_file(e.path() / "kicad_common.json"));
    EXPECT_EQ(common["api"]["enable_server"], true) << e.path();
  }
  EXPECT_EQ(folders, configs);

  // Idempotent: nothing is written the second time.
  const json second = call("kicad_prewarm", json::object());
  EXPECT_EQ(second["success"], true) << second.dump();
  for (const json& step : second["steps"])
    if (step["step"] == "config") {
      EXPECT_TRUE(step["written"].empty()) << step.dump();
      EXPECT_EQ(step["setupWizardMarkedDone"], false) << step.dump();
    }

  // The repair on its own says why there is nothing to repair on this desktop.
  const json repair = call("kicad_taskbar_repair", json::object());
  EXPECT_EQ(repair["errorCode"], "not_supported_on_platform") << repair.dump();
}

// A kicad-cli whose version probe fails, first on PATH beside the real one:
// its settings folder is unknown, so the prewarm fails that install's step
// and writes nothing for it, rather than seeding KiCad's settings root (where
// no KiCad reads) and answering success; the real install is still seeded.
TEST(MaintPrewarm, AKicadWhoseVersionCannotBeReadFailsItsStepAndSeedsNothing) {
  trelvo_test::TempDir fake("maint-prewarm-fake-");
  const fs::path cli = fake.path / "bin" / "kicad-cli";
  fs::create_directories(cli.parent_path());
  trelvo_test::write_file(cli, "#!/bin/sh\necho 'cannot start: no display' >&2\nexit 3\n");
  fs::permissions(cli, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  trelvo_test::ServerProcess server(
      trelvo_test::ServerOptions{}.with_env("PATH", cli.parent_path().string() + ":" + (path ? path : "")));
  const trelvo_test::HttpResult r =
      trelvo_test::post_command(server.port(), {{"command", "kicad_prewarm"}, {"args", json::object()}});
  const json warm = r.json();
  EXPECT_EQ(warm["success"], false) << warm.dump(2);
  EXPECT_TRUE(warm["output"].get<std::string>().find("not fully prewarmed") != std::string::npos) << warm.dump(2);
  std::size_t failed = 0, seeded = 0;
  for (const json& step : warm["steps"]) {
    if (step["step"] != "config") continue;
    if (step["ok"] == true) {
      ++seeded;
      continue;
    }
    ++failed;
    const std::string error = step["error"];
    EXPECT_NE(error.find(cli.generic_string() + " version` exited with 3: cannot start: no display"), std::string::npos)
        << error;
  }
  EXPECT_EQ(failed, 1u) << warm.dump(2);
  EXPECT_GE(seeded, 1u) << warm.dump(2);
  const fs::path root = server.home() / ".config" / "kicad";
  for (const char* file : {"kicad_common.json", "kicad.json", "fp-lib-table", "sym-lib-table"})
    EXPECT_FALSE(fs::exists(root / file)) << file << " was written into KiCad's settings root";
}

// Board mode on a small board whose models lie in the project's own folder:
// one intact STEP, one cut short, one missing, a fiducial that needs none and
// a resistor that lacks one. KiCad 9's pcbnew lists the model paths, and
// OpenCascade decides which files hold a body: each condensed part agrees.
TEST_F(MaintSettings, ModelCheckPartsAgreeWithPcbnewAndOpenCascade) {
  trelvo_test::TempDir t("maint-model-check-");
  const fs::path models = t.path / "models";
  fs::create_directories(models);
  const fs::path stock = "/usr/share/kicad/demos/stickhub/3dmodels/Crystal_SMD_4P_2520.step";
  ASSERT_TRUE(fs::exists(stock)) << "KiCad 9's demos are missing: run scripts/install-deps.sh";
  fs::copy_file(stock, models / "good.step");
  const std::string whole = trelvo_test::read_file(stock);
  trelvo_test::write_file(models / "cut.step", whole.substr(0, whole.size() / 2));
  const auto footprint = [](const std::string& ref, const std::string& lib, const std::string& attrs,
                            const std::string& model, int x) {
    std::string t = "  (footprint \"" + lib + "\"\n    (layer \"F.Cu\")\n    (at " + std::to_string(x) +
                    " 10)\n    (property \"Reference\" \"" + ref +
                    "\"\n      (at 0 -2 0)\n      (layer \"F.SilkS\")\n      (effects\n        (font\n          (size 1 "
                    "1)\n          (thickness 0.15)\n        )\n      )\n    )\n    (attr " +
                    attrs + ")\n";
    if (!model.empty()) t += "    (model \"" + model + "\"\n      (offset\n        (xyz 0 0 0)\n      )\n    )\n";
    return t + "  )\n";
  };
  const std::string board_text =
      "(kicad_pcb\n  (version 20241229)\n  (generator \"pcbnew\")\n  (generator_version \"9.0\")\n  (general\n    "
      "(thickness 1.6)\n    (legacy_teardrops no)\n  )\n  (paper \"A4\")\n  (layers\n    (0 \"F.Cu\" signal)\n    (2 "
      "\"B.Cu\" signal)\n    (5 \"F.SilkS\" user \"F.Silkscreen\")\n    (25 \"Edge.Cuts\" user)\n  )\n  (setup\n    "
      "(pad_to_mask_clearance 0)\n  )\n  (net 0 \"\")\n" +
      footprint("X1", "Crystal:Crystal_SMD_2520", "smd", "${KIPRJMOD}/models/good.step", 10) +
      footprint("X2", "Crystal:Crystal_SMD_2520", "smd", "${KIPRJMOD}/models/cut.step", 20) +
      footprint("X3", "Crystal:Crystal_SMD_2520", "smd", "${KIPRJMOD}/models/gone.step", 30) +
      footprint("FID1", "Fiducial:Fiducial_1mm_Mask2mm", "smd exclude_from_pos_files exclude_from_bom", "", 40) +
      footprint("R1", "Resistor_SMD:R_0603_1608Metric", "smd", "", 50) + ")\n";
  const fs::path board = t.path / "check.kicad_pcb";
  trelvo_test::write_file(board, board_text);

  // KiCad 9's own reading of the references, expanded as KiCad would here.
  const fs::path script = t.path / "models.py";
  trelvo_test::write_file(script,
                          "import sys, pcbnew\nb = pcbnew.LoadBoard(sys.argv[1])\nfor fp in b.GetFootprints():\n"
                          "    for m in fp.Models():\n        print(fp.GetReference() + '\\t' + m.m_Filename)\n"
                          "    if len(fp.Models()) == 0:\n        print(fp.GetReference() + '\\t')\n");
  const trelvo_test::ArgvResult listed =
      trelvo_test::run_pcbnew_script(trelvo_test::KicadPeer::Kicad9, script, {board.string()}, 120);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::map<std::string, std::string> kicad_paths;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    if (const std::size_t at = path.find("${KIPRJMOD}"); at != std::string::npos)
      path.replace(at, 11, t.path.string());
    kicad_paths[line.substr(0, tab)] = path;
  }
  ASSERT_EQ(kicad_paths.size(), 5u) << listed.out;

  const trelvo_test::OcctDraw draw;
  const auto occt_solids = [&](const std::string& file) {
    if (!fs::exists(file)) return 0;
    const std::string out = draw.run("catch {testreadstep " + file + " s}\nputs \"SOLIDS [catch {llength [explode s so]} n] $n\"\n");
    const std::size_t at = out.find("SOLIDS 0 ");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 9));
  };

  const json reply = call("kicad_model_check", {{"boardPath", board.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump(2);
  EXPECT_EQ(reply["checked"], 5);
  EXPECT_EQ(reply["modelPathExpansion"], "kicad-settings");
  EXPECT_EQ(reply["_hint"].get<std::string>().rfind("Read-only file diagnostics:", 0), 0u);
  for (const json& part : reply["parts"]) {
    const std::string ref = part["name"];
    SCOPED_TRACE(ref);
    const std::string path = kicad_paths[ref];
    if (path.empty()) {
      EXPECT_TRUE(part["models"].empty());
      const bool flagged = std::find(part["issues"].begin(), part["issues"].end(), json("no_model_reference")) !=
                           part["issues"].end();
      EXPECT_EQ(flagged, part["noModelExpected"] != true) << part.dump();
      continue;
    }
    ASSERT_EQ(part["models"].size(), 1u) << part.dump();
    const json& m = part["models"][0];
    EXPECT_EQ(m["found"], fs::exists(path)) << part.dump();
    EXPECT_EQ(m["hasGeometry"], occt_solids(path) > 0) << part.dump();
    if (m["found"] == true) {
      EXPECT_EQ(m["path"], path);
    }
  }
  EXPECT_EQ(reply["parts"][3]["noModelExpected"], true) << "a fiducial needs no body";

  // Library mode always counts a footprint without a model.
  const json missing = call("kicad_model_check", {{"boardPath", (t.path / "x.kicad_sch").string()}});
  EXPECT_EQ(missing["errorCode"], "missing_arg");
  EXPECT_EQ(missing["error"], "Pass library + footprintName, or boardPath (.kicad_pcb)");

  // Text arguments count trimmed; the board test ignores the letter case.
  struct Mode {
    const char* label;
    json args;
    json checked;     // board mode's count, or null
    json error_code;  // or null
  };
  fs::path upper = t.path / "UPPER.KICAD_PCB";
  fs::copy_file(board, upper, fs::copy_options::overwrite_existing);
  const Mode modes[] = {
      {"a board path with blanks around it", {{"boardPath", "  " + board.string() + " \t"}}, 5, nullptr},
      {"filePath when boardPath is blank", {{"boardPath", "  "}, {"filePath", board.string()}}, 5, nullptr},
      {"an extension in capitals", {{"boardPath", upper.string()}}, 5, nullptr},
      {"a blank library is none", {{"library", "   "}, {"footprintName", "R_0603"}}, nullptr, "missing_arg"},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.label);
    const json r = call("kicad_model_check", m.args);
    if (m.error_code.is_null()) {
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(r["checked"], m.checked) << r.dump();
    } else {
      EXPECT_EQ(r["errorCode"], m.error_code) << r.dump();
    }
  }
}

}  // namespace
