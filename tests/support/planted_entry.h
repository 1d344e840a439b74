// Entries that can stand where the program means to keep a file of its own: links (to a
// file outside the test's world, or dangling), a second name (hard link) of a file
// outside, special files and a file of another user.
// A test plants one, lets the program meet it and checks that nothing outside was
// touched.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

enum class Planted { LinkOutside, DanglingLink, HardLink, Fifo, Directory, Socket, ForeignFile };

struct PlantedEntry {
  std::string name;
  Planted kind;
  std::string reason;  // how the daily log's WARN names it
};

// Every kind; the file of another user (uid 65534) only when running as root.
std::vector<PlantedEntry> planted_entries();

// Puts the entry at `at` (parents made). `outside` is the file a link leads to: made with
// "not yours\n" for LinkOutside and HardLink (`at` its second name), left missing for
// DanglingLink. It must be on the file system of `at` for HardLink.
void plant(Planted kind, const std::filesystem::path& at, const std::filesystem::path& outside);

// Whether `at` still holds an entry of the planted kind (links: leading to `outside`; a
// hard link: the same file as `outside`).
bool is_planted(Planted kind, const std::filesystem::path& at, const std::filesystem::path& outside);

// Expects the outside file as it was, no link target made and the foreign file unchanged.
void expect_untouched(Planted kind, const std::filesystem::path& at, const std::filesystem::path& outside);

}  // namespace testsupport
