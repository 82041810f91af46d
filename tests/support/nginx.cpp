#include "support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ip.h"

extern char** environ;

namespace virelle::testing {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True iff a TCP connection to address:port is accepted.
bool accepts(const std::string& address, int port) {
  std::optional<platform::IPAddr> ip = platform::ParseIP(address);
  if (!ip || ip->len != 4) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sin.sin_addr, ip->bytes.data(), 4);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool NginxServer::Available() { return ::access(kNginx, X_OK) == 0; }

platform::ErrorOr<std::unique_ptr<NginxServer>> NginxServer::Start(const std::string& address, int port,
                                                                  const Credential& credential) {
  const TestPKI& pki = TestPKI::Get();
  std::string dir = pki.dir() + "/nginx-" + address + "-" + std::to_string(port);
  std::filesystem::create_directories(dir + "/tmp");
  auto [chain, key] = pki.WritePEM(credential, "nginx-" + address + "-" + std::to_string(port));
  {
    std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
    conf << "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid "
         << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 256; }\n"
            "http {\n"
            "  access_log off;\n"
            "  client_body_temp_path "
         << dir << "/tmp/body;\n"
         << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
         << "  server {\n"
         << "    listen " << address << ":" << port << " ssl http2;\n"
         << "    ssl_certificate " << chain << ";\n"
         << "    ssl_certificate_key " << key << ";\n"
         << "    ssl_protocols TLSv1.3;\n"
         << "    ssl_ecdh_curve X25519;\n"
         << "    location / { return 200 \"ok\\n\"; }\n"
         << "  }\n"
         << "}\n";
    if (!conf) return platform::Errorf("cannot write %s/nginx.conf", dir);
  }

  std::string confPath = dir + "/nginx.conf";
  std::string errorLog = dir + "/error.log";
  std::string output = dir + "/output.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> args = {kNginx, "-p", dir, "-c", confPath, "-e", errorLog};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kNginx, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return platform::Errorf("cannot start nginx: %s", std::strerror(rc));
  std::unique_ptr<NginxServer> server(new NginxServer(dir, pid, address, port));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(address, port)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      return platform::Errorf("nginx exited: %s%s", readFile(output), readFile(errorLog));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return platform::Errorf("nginx did not listen on %s:%d: %s", address, port, readFile(errorLog));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string NginxServer::endpoint() const { return address_ + ":" + std::to_string(port_); }

}  // namespace virelle::testing
