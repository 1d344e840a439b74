#include "support/planted_entry.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {
constexpr const char* kOutsideText = "not yours\n";
}

std::vector<PlantedEntry> planted_entries() {
  std::vector<PlantedEntry> entries = {
      {"link to a file outside", Planted::LinkOutside, "it is a symbolic link"},
      {"dangling link", Planted::DanglingLink, "it is a symbolic link"},
      {"second name of a file outside", Planted::HardLink, "it has a second name (a hard link)"},
      {"FIFO", Planted::Fifo, "it is not a regular file"},
      {"directory", Planted::Directory, "it is a directory"},
      {"socket", Planted::Socket, "it is not a regular file"},
  };
  if (::geteuid() == 0) entries.push_back({"file of another user", Planted::ForeignFile, "it belongs to another user"});
  return entries;
}

void plant(Planted kind, const fs::path& at, const fs::path& outside) {
  fs::create_directories(at.parent_path());
  auto check = [&](bool ok) {
    if (!ok) throw std::runtime_error("cannot plant an entry at " + at.string() + ": " + std::strerror(errno));
  };
  switch (kind) {
    case Planted::LinkOutside:
      write_file(outside, kOutsideText);
      check(::symlink(outside.c_str(), at.c_str()) == 0);
      break;
    case Planted::DanglingLink:
      check(::symlink(outside.c_str(), at.c_str()) == 0);
      break;
    case Planted::HardLink:
      write_file(outside, kOutsideText);
      check(::link(outside.c_str(), at.c_str()) == 0);
      break;
    case Planted::Fifo:
      check(::mkfifo(at.c_str(), 0600) == 0);
      break;
    case Planted::Directory:
      write_file(at / "inside", "");
      break;
    case Planted::Socket: {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      check(fd >= 0 && at.native().size() < sizeof addr.sun_path);
      std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      check(bound);
      break;
    }
    case Planted::ForeignFile:
      write_file(at, kOutsideText);
      check(::chown(at.c_str(), 65534, 65534) == 0);
      break;
  }
}

bool is_planted(Planted kind, const fs::path& at, const fs::path& outside) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(at, ec);
  switch (kind) {
    case Planted::LinkOutside:
    case Planted::DanglingLink:
      return fs::is_symlink(st) && fs::read_symlink(at, ec) == outside;
    case Planted::HardLink: {
      struct stat a {}, o {};
      return ::lstat(at.c_str(), &a) == 0 && ::lstat(outside.c_str(), &o) == 0 && S_ISREG(a.st_mode) &&
             a.st_dev == o.st_dev && a.st_ino == o.st_ino;
    }
    case Planted::Fifo: return fs::is_fifo(st);
    case Planted::Directory: return fs::is_directory(st) && fs::exists(at / "inside", ec);
    case Planted::Socket: return fs::is_socket(st);
    case Planted::ForeignFile: {
      struct stat s {};
      return ::lstat(at.c_str(), &s) == 0 && S_ISREG(s.st_mode) && s.st_uid == 65534;
    }
  }
  return false;
}

void expect_untouched(Planted kind, const fs::path& at, const fs::path& outside) {
  switch (kind) {
    case Planted::LinkOutside:
    case Planted::HardLink:
      EXPECT_EQ(read_file(outside), kOutsideText) << "written through the link at " << at;
      break;
    case Planted::DanglingLink:
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "the link at " << at << " made its target";
      break;
    case Planted::ForeignFile:
      EXPECT_EQ(read_file(at), kOutsideText) << "another user's file was written";
      break;
    default:
      break;
  }
}

}  // namespace testsupport
