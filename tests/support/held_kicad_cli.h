#pragma once
// A kicad-cli in front of KiCad 10's, for runs a verb starts side by side.
// Runs whose first two words are `held` ("pcb drc", "pcb export") wait until
// `together` of them have started (30 s at most: one that waited it out adds
// its last argument to the file "alone" beside it), so runs that went one
// after the other show; a run whose last argument or third word is a line of
// the file "refuse" beside it fails with "refused <that word>" and exit 3.

#include <filesystem>
#include <string>

namespace trelvo_test {

class HeldKicadCli {
 public:
  HeldKicadCli(const std::filesystem::path& bin, const std::string& held, int together);
  const std::filesystem::path& bin() const { return bin_; }
  // One word or path a line; empty refuses nothing. Forgets the runs started.
  void refuse(const std::string& lines) const;
  // The held runs started since the last refuse().
  int held() const;
  // The last arguments of the runs that started alone, one a line; empty when none did.
  std::string alone() const;

 private:
  std::filesystem::path bin_;
};

}  // namespace trelvo_test
