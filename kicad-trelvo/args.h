#pragma once
// The rules by which a verb's argument values count as present, true,
// numbers or texts. Only the verb layer reads the agent's arguments.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/safety_flags.h"
#include "kicad-core/base/util.h"

namespace kcore {
struct BoardQueryArgs;
struct NetAsk;
}

namespace trelvo {

struct VerbSpec;  // kicad-trelvo/catalog.h

using Keys = std::initializer_list<std::string_view>;

// The value under `key` when `args` is an object that has it.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);

// A window handle from the first key the arguments hold: an unsigned JSON
// integer, or a text of an optional '+' and decimal digits within 64 bits.
// Anything else there (negative, fractional, hexadecimal, 0) is none, and the
// later keys are not consulted.
std::optional<std::uint64_t> hwnd_arg(const nlohmann::json& args, Keys keys);

// A text that is not blank (white space only counts as absent).
std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key);
// The first key holding such a text.
std::optional<std::string> first_string_arg(const nlohmann::json& args, Keys keys);
// Any text, blank or empty included.
std::optional<std::string> opt_string_arg(const nlohmann::json& args, std::string_view key);
// A text trimmed of white space, when something is left.
std::optional<std::string> nonempty_str_arg(const nlohmann::json& args, std::string_view key);
// The JSON value true; anything else is false.
bool bool_arg(const nlohmann::json& args, std::string_view key);
// A boolean, else the fallback.
bool bool_arg_or(const nlohmann::json& args, std::string_view key, bool fallback);
// True unless the value is false.
bool flag_arg_default_true(const nlohmann::json& args, std::string_view key);
// Present and not null.
bool arg_present(const nlohmann::json& args, std::string_view key);
// The value when present and not null, else none.
const nlohmann::json* present_arg(const nlohmann::json& args, std::string_view key);
// A whole number from 0, else the fallback.
std::uint64_t u64_arg_or(const nlohmann::json& args, std::string_view key, std::uint64_t fallback);
// A count a verb uses within `least` to `most`: an unsigned JSON integer is
// brought into the range, anything else (-1, "NaN", 1.5, 1e12) gives the
// fallback, and absent or null gives the fallback with no word. Whenever
// the value used is not the one given, `given` points at what was given and
// `why` says what was used instead, so the reply can name it (never a
// silent default).
struct CountArg {
  std::uint64_t value = 0;
  std::string key;
  const nlohmann::json* given = nullptr;  // set only when not used as given
  std::string why;
  bool from_caller = false;  // the caller gave a whole number (maybe brought into the range)
};
CountArg count_arg(const nlohmann::json& args, std::string_view key, std::uint64_t fallback, std::uint64_t least,
                   std::uint64_t most);
// Adds {argument, given, used, why} to reply["argumentsAdjusted"] for each
// count that was not used as given.
void note_adjusted_counts(nlohmann::json& reply, std::initializer_list<const CountArg*> counts);
// A flag whose reading changes what is written (`remove`, `replace`,
// `overwrite`): a JSON boolean as given, the fallback when absent or null;
// any other value ("true", 1) is "bad_args" naming the flag, mutated false,
// since reading it as the fallback would do the opposite of what was asked.
kcore::Result<bool> flag_arg(const nlohmann::json& args, std::string_view key, bool fallback);
// The texts of a list as they are; other entries (and a list that is none) give nothing.
std::vector<std::string> string_entries(const nlohmann::json* list);
// The texts of a list, lower-cased (ASCII); other entries are skipped.
std::vector<std::string> string_list_arg(const nlohmann::json& args, std::string_view key);
// A number, or a text holding a plain decimal number.
std::optional<double> json_num_or_str(const nlohmann::json& args, std::string_view key);
// The arguments without the ones every editing verb shares (filePath,
// source, socketPath, frame, reason, dryRun, expectedRevision, save,
// backup, validate).
nlohmann::json strip_common_args(const nlohmann::json& args);

// The check every call passes before its verb runs: each safety flag
// (kcore::kSafetyFlags, and the flags the verb's row declares so, whose
// other values would write or delete, like `save` where it saves unless told
// not to) is a JSON boolean, and each path argument the row declares is
// absolute, top-level or inside a list or object, since a relative one would
// be read or written against the server's own working folder. The refusal
// ("bad_args" naming the argument, nothing changed), or none.
std::optional<nlohmann::json> refuse_unsafe_args(const VerbSpec& spec, const nlohmann::json& args);
// The arguments with white space trimmed from both ends of every path text
// refuse_unsafe_args judges, and a file:// URL given as a path turned into
// the path it names, or none when no path text changes: the verb then opens
// the very text that was judged (" /abs/x.kicad_sym" and
// "file:///abs/x.kicad_sym" are /abs/x.kicad_sym, never a folder " " or
// "file:" under the server's working folder).
std::optional<nlohmann::json> trimmed_path_args(const VerbSpec& spec, const nlohmann::json& args);

// The safety flags a verb takes only as JSON booleans (dryRun and its kin,
// and those its row declares so); by name, for a verb the catalogue may not
// hold.
std::vector<std::string_view> safety_flags_of(const VerbSpec& spec);
std::vector<std::string_view> safety_flags_of(std::string_view verb);

// The "bad_args" refusal of a flag given as something else than a JSON
// boolean, naming it, mutated false.
nlohmann::json not_a_boolean_reply(std::string_view key, const nlohmann::json& value);

// Whether a verb's argument named `key` at the top of its arguments is a
// path on this machine: its row declares it so.
bool names_a_path(const VerbSpec& spec, std::string_view key);
bool names_a_path(std::string_view verb, std::string_view key);

// expectedRevision as the caller gave it: none when absent or null; any
// other value than a text is refused ("bad_args", mutated false), since the
// edit would otherwise be written without its stale check.
kcore::Result<std::optional<std::string>> expected_revision_arg(const nlohmann::json& args);

// A number argument, or a text holding an unsigned decimal; none when absent
// or unusable. Negative numbers and false count as 0, true as 1.
std::optional<std::uint64_t> u64_or_numeric_string_arg(const nlohmann::json& args, const char* key);

// A length in mm under `key`: absent or null is no value; otherwise finite,
// |v| <= 2000, rounded to 1 nm ("invalid_geometry" naming the key).
kcore::Result<std::optional<double>> opt_mm_arg(const nlohmann::json& args, std::string_view key);
// A length argument in mm through the board range check: the fallback when
// absent or null; a text ("NaN", "5"), a boolean or a number outside the
// range (with `positive`, one not above 0) is "bad_args" naming `key`. The
// value is as given, not rounded.
kcore::Result<double> length_arg_or(const nlohmann::json& args, std::string_view key, double fallback,
                                    bool positive = false);
// The same for one value already found, `key` naming it in the message.
kcore::Result<double> length_value(const nlohmann::json& value, std::string_view key, bool positive = false);
// As opt_mm_arg, but absent or null fails with "missing_arg" and mutated=false.
kcore::Result<double> mm_arg(const nlohmann::json& args, std::string_view key);

// The point under `key` ({x, y} or [x, y, …]), or
// "{context}: {key} [x, y] is required".
kcore::Result<std::pair<double, double>> point_arg(const nlohmann::json& args, std::string_view context,
                                                   std::string_view key);

// A net asked for by a value: a text is a name, a whole number a code;
// null or absent is no net (""), anything else matches none.
kcore::NetAsk net_ask(const nlohmann::json* value);

// What the standard board queries read: `net` (a text), `designator` (else
// `ref`, a text) and `limit` (a whole number from 0); a query reads those it
// takes.
struct QueryKeys {
  bool net = true;
  bool designator = true;
  bool limit = true;
};
kcore::BoardQueryArgs standard_query_args(const nlohmann::json& args, QueryKeys keys = {});

// A copy of a live-edit verb's arguments sent in the standard frame, turned
// into KiCad's frame: `frame` removed, y negated in every point the live-edit
// verbs take.
nlohmann::json standard_args_to_kicad_frame(const nlohmann::json& args);

// timeoutSec of a script run: an unsigned integer, 0 becomes 1, above 290
// becomes 290; the fallback when absent or not such a number.
std::uint64_t script_timeout_arg(const nlohmann::json& args, std::uint64_t fallback);

}  // namespace trelvo
