#include "support/test_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testworld {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test world: " + what); }

bool scrubbed_name(std::string_view name) {
  return name.rfind("PIP_", 0) == 0 || name.rfind("PYTHON", 0) == 0 || name == "VIRTUAL_ENV";
}

const std::map<std::string, std::string>& pip_settings() {
  static const std::map<std::string, std::string> settings{
      {"PIP_CONFIG_FILE", "/dev/null"},
      {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
      {"PIP_NO_INPUT", "1"},
      {"PIP_NO_CACHE_DIR", "1"},
  };
  return settings;
}

std::string describe(const testsupport::ProcessResult& r) {
  std::string s = r.timed_out ? "timed out" : "exit " + std::to_string(r.exit_code);
  if (r.term_signal) s = "signal " + std::to_string(r.term_signal);
  return s + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

testsupport::ProcessResult run_checked(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (r.timed_out || r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    fail("command failed: " + cmd + "\n" + describe(r));
  }
  return r;
}

std::string fixture_script(const char* name) { return (fixtures_dir() / name).string(); }

// FNV-1a over the fixture sources and the interpreter's identity: a new key whenever
// either changes.
std::string fixture_key() {
  static const std::string key = [] {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::string_view bytes) {
      for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
      }
      h ^= 0xff;
      h *= 1099511628211ull;
    };
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(fixtures_dir())) {
      if (!e.is_regular_file()) continue;
      auto p = e.path();
      if (p.extension() == ".pyc" || p.string().find("__pycache__") != std::string::npos) continue;
      if (p.filename() == "_fixture_faults.json") continue;
      files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
      mix(fs::relative(p, fixtures_dir()).string());
      mix(testsupport::read_file(p));
    }
    std::error_code ec;
    auto real = fs::canonical(SYSTEM_PYTHON, ec);
    struct stat st {};
    if (!ec && ::stat(real.c_str(), &st) == 0) {
      mix(real.string());
      mix(std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec));
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return std::string(buf);
  }();
  return key;
}

fs::path cache_root() { return fs::path(KORVANE_BINARY_DIR) / "test-world"; }

class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("cannot open lock " + path.string() + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) fail("cannot lock " + path.string() + ": " + std::strerror(errno));
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The cache directory `name`, built by `build(dir)` by whichever process gets there first.
template <class Build>
fs::path cached(const std::string& name, Build build) {
  static std::mutex mutex;
  static std::map<std::string, fs::path> memo;
  std::lock_guard guard(mutex);
  if (auto it = memo.find(name); it != memo.end()) return it->second;

  fs::path dir = cache_root() / (fixture_key() + "-" + name);
  fs::path complete = dir / ".complete";
  if (!fs::exists(complete)) {
    fs::create_directories(cache_root());
    FileLock lock(cache_root() / (fixture_key() + "-" + name + ".lock"));
    if (!fs::exists(complete)) {
      std::error_code ec;
      // Artefacts of earlier fixture sources are of no further use.
      for (const auto& e : fs::directory_iterator(cache_root(), ec)) {
        if (e.path().filename().string().rfind(fixture_key(), 0) != 0) fs::remove_all(e.path(), ec);
      }
      fs::remove_all(dir, ec);
      fs::create_directories(dir);
      build(dir);
      testsupport::write_file(complete, "");
    }
  }
  memo[name] = dir;
  return dir;
}

// JSON string literal.
std::string js(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string normalize_name(const std::string& name) {
  std::string out;
  bool sep = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      sep = true;
      continue;
    }
    if (sep && !out.empty()) out += '-';
    sep = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

}  // namespace

fs::path fixtures_dir() { return fs::path(KORVANE_SOURCE_DIR) / "tests" / "fixtures" / "python"; }

std::map<std::string, std::string> scrubbed_env(const std::map<std::string, std::string>& extra) {
  auto env = testsupport::current_env();
  for (auto it = env.begin(); it != env.end();) {
    if (scrubbed_name(it->first)) it = env.erase(it);
    else ++it;
  }
  for (const auto& [k, v] : pip_settings()) env[k] = v;
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

ScrubbedProcessEnv::ScrubbedProcessEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (scrubbed_name(name)) names.emplace_back(name);
  }
  auto save = [this](const std::string& name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  };
  for (const auto& name : names) {
    save(name);
    ::unsetenv(name.c_str());
  }
  std::map<std::string, std::string> set = pip_settings();
  for (const auto& [k, v] : extra) set[k] = v;
  for (const auto& [k, v] : set) {
    save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

ScrubbedProcessEnv::~ScrubbedProcessEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

testsupport::ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
                               std::chrono::milliseconds timeout) {
  testsupport::ProcessOptions opts;
  opts.env = scrubbed_env(extra);
  opts.cwd = "/";
  opts.timeout = timeout;
  return testsupport::run_process(argv, opts);
}

fs::path wheel(const std::string& dist, const std::string& version) {
  auto dir = cached("wheel-" + dist + "-" + version, [&](const fs::path& d) {
    run_checked({SYSTEM_PYTHON, "-I", "-B", fixture_script("wheelmaker.py"), "wheel", "--package", dist, "--version",
                 version, "--out", d.string()});
  });
  std::string filename = dist;
  std::replace(filename.begin(), filename.end(), '-', '_');
  return dir / (filename + "-" + version + "-py3-none-any.whl");
}

fs::path dev_archive(const std::string& version) {
  auto dir = cached("dev-archive-" + version, [&](const fs::path& d) {
    run_checked({SYSTEM_PYTHON, "-I", "-B", fixture_script("wheelmaker.py"), "dev-archive", "--version", version,
                 "--out", (d / "dev.zip").string()});
  });
  return dir / "dev.zip";
}

fs::path resources_dir(const TreeSpec& spec) {
  return cached("resources-" + spec.korvane + "-" + spec.vantor, [&](const fs::path& d) {
    run_checked({SYSTEM_PYTHON, "-I", "-B", fixture_script("make_tree.py"), "--dest", (d / "python").string(),
                 "--wheels", (d / "wheels").string(), "--korvane", spec.korvane, "--vantor", spec.vantor});
  });
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void make_bare_venv(const fs::path& dest) { run_checked({SYSTEM_PYTHON, "-m", "venv", "--without-pip", dest.string()}); }

fs::path site_packages(const fs::path& tree) {
  for (const auto& e : fs::directory_iterator(tree / "lib")) {
    auto sp = e.path() / "site-packages";
    if (e.path().filename().string().rfind("python3", 0) == 0 && fs::is_directory(sp)) return sp;
  }
  fail("no site-packages under " + tree.string());
}

std::vector<std::vector<std::string>> read_pip_calls(const fs::path& log) {
  std::vector<std::vector<std::string>> out;
  std::error_code ec;
  if (!fs::exists(log, ec)) return out;
  std::istringstream lines(testsupport::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::size_t pos = 0;
    for (std::size_t end; (end = line.find('\x1f', pos)) != std::string::npos; pos = end + 1)
      args.push_back(line.substr(pos, end - pos));
    args.push_back(line.substr(pos));
    out.push_back(std::move(args));
  }
  return out;
}

void set_faults(const fs::path& tree, const std::string& import_name, const std::string& json) {
  auto path = site_packages(tree) / import_name / "_fixture_faults.json";
  if (json.empty()) {
    fs::remove(path);
    return;
  }
  testsupport::write_file(path, json);
}

// --- IndexServer -------------------------------------------------------------------

IndexServer::IndexServer() {
  fs::create_directories(dir_ / "files");
  publish();

  platform::process::Command cmd(SYSTEM_PYTHON);
  cmd.args({"-I", "-B", fixture_script("index_server.py"), "--config", (dir_ / "config.json").string(), "--hits",
            (dir_ / "hits.txt").string(), "--exit-on-stdin-eof"});
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (scrubbed_name(name)) cmd.env_remove(std::string(name));
  }
  platform::process::UniqueFd log_fd(
      ::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log_fd) fail("cannot create the index server log");
  cmd.set_stdin(platform::process::Stdio::piped())
      .set_stdout(platform::process::Stdio::piped())
      .set_stderr(platform::process::Stdio::from_fd(log_fd.get()))
      .current_dir("/")
      .group(platform::process::Group::Own);
  auto child = platform::process::spawn(cmd);
  if (!child) fail("cannot start the index server: " + child.error().chain());
  stdin_ = child->take_stdin();
  auto out = child->take_stdout();
  child_.emplace(std::move(*child));

  // The first line of its output is the port.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  int port = std::atoi(line.c_str());
  if (port <= 0 || port > 65535) {
    child_->signal_group(SIGKILL);
    (void)child_->wait();
    fail("the index server did not report its port; log:\n" + log());
  }
  port_ = static_cast<std::uint16_t>(port);
}

IndexServer::~IndexServer() {
  if (!child_) return;
  stdin_.reset();  // the server ends at the end of its input
  child_->signal_group(SIGTERM);
  for (int i = 0; i < 100; ++i) {
    auto done = child_->try_wait();
    if (!done || *done) return;
    std::this_thread::sleep_for(20ms);
  }
  child_->signal_group(SIGKILL);
  (void)child_->wait();
}

std::string IndexServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

IndexServer::Package& IndexServer::package(const std::string& name) {
  for (auto& p : packages_) {
    if (normalize_name(p.name) == normalize_name(name)) return p;
  }
  packages_.push_back(Package{name, std::nullopt, {}});
  return packages_.back();
}

std::vector<IndexServer::FileEntry>& IndexServer::release(const std::string& pkg, const std::string& version) {
  auto& p = package(pkg);
  for (auto& r : p.releases) {
    if (r.first == version) return r.second;
  }
  p.releases.emplace_back(version, std::vector<FileEntry>{});
  return p.releases.back().second;
}

void IndexServer::add_release(const std::string& pkg, const std::string& version, bool yanked) {
  auto file = wheel(normalize_name(pkg), version);
  fs::copy_file(file, dir_ / "files" / file.filename(), fs::copy_options::overwrite_existing);
  release(pkg, version).push_back(FileEntry{file.filename().string(), yanked});
  publish();
}

void IndexServer::add_empty_release(const std::string& pkg, const std::string& version) {
  release(pkg, version);
  publish();
}

void IndexServer::add_file(const std::string& pkg, const std::string& version, const std::string& filename,
                           bool yanked, const std::optional<fs::path>& local) {
  if (local) fs::copy_file(*local, dir_ / "files" / filename, fs::copy_options::overwrite_existing);
  release(pkg, version).push_back(FileEntry{filename, yanked});
  publish();
}

void IndexServer::set_info_version(const std::string& pkg, const std::string& version) {
  package(pkg).info_version = version;
  publish();
}

void IndexServer::set_route(const std::string& path, int status, const std::string& body,
                            const std::string& content_type, double delay_seconds) {
  std::ostringstream o;
  o << "{\"status\": " << status << ", \"body\": " << js(body) << ", \"content_type\": " << js(content_type)
    << ", \"delay\": " << delay_seconds << "}";
  routes_.emplace_back(path, o.str());
  publish();
}

void IndexServer::serve_file(const std::string& path, const fs::path& file) {
  routes_.emplace_back(path, "{\"file\": " + js(fs::absolute(file).string()) + "}");
  publish();
}

void IndexServer::publish() {
  std::ostringstream o;
  o << "{\"files_dir\": " << js((dir_ / "files").string()) << ",\n \"packages\": {";
  for (size_t i = 0; i < packages_.size(); ++i) {
    const auto& p = packages_[i];
    o << (i ? ",\n  " : "\n  ") << js(p.name) << ": {";
    if (p.info_version) o << "\"info_version\": " << js(*p.info_version) << ", ";
    o << "\"releases\": {";
    for (size_t j = 0; j < p.releases.size(); ++j) {
      o << (j ? ", " : "") << js(p.releases[j].first) << ": [";
      for (size_t k = 0; k < p.releases[j].second.size(); ++k) {
        const auto& f = p.releases[j].second[k];
        o << (k ? ", " : "") << "{\"filename\": " << js(f.filename) << ", \"yanked\": " << (f.yanked ? "true" : "false")
          << "}";
      }
      o << "]";
    }
    o << "}}";
  }
  o << "},\n \"routes\": {";
  // A later route for the same path wins.
  std::map<std::string, std::string> routes;
  for (const auto& [path, value] : routes_) routes[path] = value;
  bool first = true;
  for (const auto& [path, value] : routes) {
    o << (first ? "" : ", ") << js(path) << ": " << value;
    first = false;
  }
  o << "}}\n";
  auto tmp = dir_ / "config.json.tmp";
  testsupport::write_file(tmp, o.str());
  fs::rename(tmp, dir_ / "config.json");
}

std::map<std::string, int> IndexServer::hits() const {
  std::map<std::string, int> out;
  std::istringstream in(testsupport::read_file(dir_ / "hits.txt"));
  int n;
  std::string path;
  while (in >> n >> path) out[path] = n;
  return out;
}

int IndexServer::hits(const std::string& path) const {
  auto all = hits();
  auto it = all.find(path);
  return it == all.end() ? 0 : it->second;
}

std::string IndexServer::log() const { return testsupport::read_file(dir_ / "server.log"); }

// --- HTTP --------------------------------------------------------------------------

std::optional<HttpResponse> http_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  platform::process::UniqueFd sock(fd);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return std::nullopt;
  std::string resp;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // time-out
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  HttpResponse r;
  if (std::sscanf(resp.c_str(), "HTTP/%*d.%*d %d", &r.status) != 1) return std::nullopt;
  auto body = resp.find("\r\n\r\n");
  if (body != std::string::npos) r.body = resp.substr(body + 4);
  return r;
}

std::uint16_t free_port() { return Listener(0, false).port(); }

Listener::Listener(std::uint16_t port, bool listen) {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_) fail("socket");
  // As servers do: a port whose last connections are still in TIME_WAIT can be bound.
  const int on = 1;
  if (listen) ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail(port == 0 ? "cannot find a free port" : "cannot bind port " + std::to_string(port));
  port_ = ntohs(addr.sin_port);
  if (listen && ::listen(fd_.get(), 16) != 0) fail("listen");
}

}  // namespace testworld
