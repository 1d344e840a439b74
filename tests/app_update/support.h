// Shared pieces of the self-update tests: minisign key pairs and signatures made with
// libsodium, archives made with libarchive, a scripted HTTP server on 127.0.0.1, and
// snapshots of directory trees.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater/updater.h"
#include "support/test_support.h"
#include "update/raw_server.h"

namespace updtest {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string hex_id(const std::array<unsigned char, 8>& id) {
  std::string out;
  for (int i = 7; i >= 0; --i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", id[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

// A minisign key pair made with libsodium, and signatures in minisign's file format.
struct KeyPair {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static KeyPair generate() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    KeyPair k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
  }

  std::string key_id_hex() const { return hex_id(id); }
  // The Base64 key line.
  std::string public_line() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return base64(raw);
  }
  // The two-line file minisign writes.
  std::string public_file() const {
    return "untrusted comment: minisign public key " + key_id_hex() + "\n" + public_line() + "\n";
  }
  // The compiled-in form: the Base64 of the file text (with the colon in the comment).
  std::string manifest_form() const {
    return base64("untrusted comment: minisign public key: " + key_id_hex() + "\n" + public_line() + "\n");
  }

  std::string raw_signature(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
  }

  // A .minisig text for the data; `key_id` replaces the key's own id when given.
  std::string sign(std::string_view data, bool prehashed = true,
                   const std::string& trusted = "timestamp:1700000000\tfile:update.tar.gz",
                   const std::array<unsigned char, 8>* key_id = nullptr) const {
    std::string signed_bytes(data);
    if (prehashed) {
      std::string hash(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      signed_bytes = hash;
    }
    std::string sig = raw_signature(signed_bytes);
    std::string line = prehashed ? "ED" : "Ed";
    const auto& kid = key_id ? *key_id : id;
    line.append(reinterpret_cast<const char*>(kid.data()), kid.size());
    line += sig;
    std::string global = raw_signature(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
           trusted + "\n" + base64(global) + "\n";
  }
};

// --- archives ----------------------------------------------------------------------

struct Entry {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo };
  Type type = Type::File;
  std::string name;
  std::string content;  // file data, or the link target
  int mode = 0644;
  std::int64_t mtime = 1700000000;
};

inline Entry file(std::string name, std::string data, int mode = 0644) {
  return {Entry::Type::File, std::move(name), std::move(data), mode};
}
inline Entry dir(std::string name, int mode = 0755) { return {Entry::Type::Dir, std::move(name), "", mode}; }
inline Entry symlink(std::string name, std::string target) {
  return {Entry::Type::Symlink, std::move(name), std::move(target), 0777};
}
inline Entry hardlink(std::string name, std::string target) {
  return {Entry::Type::Hardlink, std::move(name), std::move(target), 0644};
}
inline Entry fifo(std::string name) { return {Entry::Type::Fifo, std::move(name), "", 0644}; }

enum class Format { TarGz, Zip };

// An archive with exactly these entries, names as given (no checks).
inline std::string make_archive(const std::vector<Entry>& entries, Format format = Format::TarGz) {
  std::string out;
  archive* a = archive_write_new();
  if (format == Format::TarGz) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  auto write_cb = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write_cb, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Type::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case Entry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.type == Entry::Type::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// --- trees -------------------------------------------------------------------------

// Every entry below `root` (relative path -> "type:mode:content or target"), links not
// followed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string rel = p.lexically_relative(root).string();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = std::string("link:") + mode + ":" + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir:") + mode;
    } else {
      out[rel] = std::string("file:") + mode + ":" + testsupport::read_file(p);
    }
  }
  return out;
}

// --- a scripted HTTP server on 127.0.0.1 ----------------------------------------------

inline std::string http_reply(std::string_view status, std::string_view body, std::string_view extra_headers = {},
                              bool content_length = true) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += std::string(extra_headers) + "\r\n" + std::string(body);
  return out;
}

// Answers GET requests by path from a table of whole replies (see http_reply), or with a
// handler for a path; anything else gets 404.
class Server {
 public:
  using Handler = std::function<void(int fd, const std::string& head)>;

  Server()
      : raw_([this](int fd, const std::string& head) { serve(fd, head); }) {}

  void reply(const std::string& path, std::string whole_reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(whole_reply);
  }
  void handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
  }
  std::string url(const std::string& path) const { return raw_.url(path); }
  std::vector<std::string> heads() const { return raw_.heads(); }
  std::uint16_t port() const { return raw_.port(); }

 private:
  void serve(int fd, const std::string& head) {
    std::string path;
    auto sp = head.find(' ');
    if (sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    Handler handler;
    std::string whole;
    {
      std::lock_guard lock(mu_);
      if (auto it = handlers_.find(path); it != handlers_.end()) handler = it->second;
      else if (auto r = replies_.find(path); r != replies_.end()) whole = r->second;
      else whole = http_reply("404 Not Found", "not here");
    }
    if (handler) handler(fd, head);
    else rawserver::send_all(fd, whole);
  }

  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, Handler> handlers_;
  rawserver::RawServer raw_;  // last: stops before the tables go
};

// --- the installed application ----------------------------------------------------

inline constexpr const char* INSTALL_MARKER = ".korvane-desktop-install";

// A group other than our primary group that we may give our files to: 65534 as root,
// else one of our supplementary groups; none when there is no such group.
inline std::optional<gid_t> foreign_group() {
  if (::geteuid() == 0) return 65534;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
  int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<std::size_t>(i)] != ::getegid()) return groups[static_cast<std::size_t>(i)];
  return std::nullopt;
}

// An install marker naming these entries (by default bin/ and share/ as a whole).
inline std::string marker_text(const std::vector<std::string>& entries = {"bin", "share"}) {
  std::string text = "korvane-desktop-install 1\n# test installation\n";
  for (const auto& e : entries) text += e + "\n";
  return text;
}

// The executable of a test installation: a script that answers every call with status 0.
inline std::string executable(const std::string& version) {
  return "#!/bin/sh\n# korvane-desktop " + version + "\nexit 0\n";
}

// Writes version `version` of a test installation under `app`: its executable, the
// bundled tree's marker and the install marker.
inline void write_installation(const std::filesystem::path& app, const std::string& version) {
  testsupport::write_file(app / "bin/korvane-desktop", executable(version));
  std::filesystem::permissions(app / "bin/korvane-desktop", std::filesystem::perms(0755));
  testsupport::write_file(app / "share/korvane-desktop/python/marker", version);
  testsupport::write_file(app / INSTALL_MARKER, marker_text());
}

// The entries of an update archive of version `version` of that installation.
inline std::vector<Entry> installation_entries(const std::string& version) {
  return {file("bin/korvane-desktop", executable(version), 0755),
          file("share/korvane-desktop/python/marker", version), file(INSTALL_MARKER, marker_text())};
}

// Installs version 1.1.3 of the application under `app` and returns the 1.2.0 update
// archive for it.
inline std::string install_app_and_make_update(const std::filesystem::path& app) {
  write_installation(app, "1.1.3");
  return make_archive(installation_entries("1.2.0"));
}

// An updater of version 1.1.3 on linux-x86_64 that reads the server's /latest.json and
// installs into `app`, which must hold `required` afterwards.
inline framework::updater::Updater local_updater(const Server& server, const std::string& pubkey,
                                                 const std::filesystem::path& app,
                                                 const std::string& required = "bin/korvane-desktop") {
  framework::updater::UpdaterConfig c;
  c.endpoints = {server.url("/latest.json")};
  c.pubkey = pubkey;
  c.current_version = "1.1.3";
  c.platform = {"linux", "x86_64", std::nullopt};
  c.install_target =
      framework::updater::InstallTarget{framework::updater::InstallTarget::Kind::Directory, app, required, {"api", "version"}};
  auto u = framework::updater::Updater::create(std::move(c));
  if (!u) throw std::runtime_error(u.error().chain());
  return std::move(*u);
}

}  // namespace updtest
