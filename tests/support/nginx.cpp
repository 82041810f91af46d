/*
 * Runs nginx as a child process on a generated configuration. Start creates a directory named
 * after the address and port, has the test PKI write the chain and key there as PEM files, writes
 * one server block per site, and launches the binary through StartServer. The resulting object
 * owns the child process, so the server lives as long as the object.
 */
#include "support/nginx.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace virelle::testing {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

}  // namespace

bool NginxServer::Available() { return ::access(kNginx, X_OK) == 0; }

platform::ErrorOr<std::unique_ptr<NginxServer>> NginxServer::Start(const std::string& address, int port,
                                                                  const Credential& credential,
                                                                  const NginxOptions& options) {
  const TestPKI& pki = TestPKI::Get();
  std::string dir = pki.dir() + "/nginx-" + address + "-" + std::to_string(port);
  std::filesystem::create_directories(dir + "/tmp");
  // The PEM files are written even without TLS, when the configuration does not mention them.
  auto [chain, key] = pki.WritePEM(credential, "nginx-" + address + "-" + std::to_string(port));
  {
    // This block closes the stream at its end, so the whole configuration is flushed before nginx
    // reads it.
    std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
    // With no daemon and no separate master, nginx stays in the one process started here, which
    // the returned object can then control.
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
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n";
    std::vector<NginxSite> sites = options.sites;
    if (sites.empty()) sites.push_back({"", "location / { return 200 \"ok\\n\"; }"});
    for (const NginxSite& site : sites) {
      conf << "  server {\n";
      if (options.tls) {
        conf << "    listen " << address << ":" << port << " ssl http2;\n"
             << "    ssl_certificate " << chain << ";\n"
             << "    ssl_certificate_key " << key << ";\n"
             << "    ssl_protocols TLSv1.3;\n"
             << "    ssl_ecdh_curve X25519;\n";
      } else {
        conf << "    listen " << address << ":" << port << " http2;\n";
      }
      if (!site.name.empty()) conf << "    server_name " << site.name << ";\n";
      // The directives go in verbatim, so each simple one needs its own semicolon and each block
      // its closing brace.
      conf << "    " << site.directives << "\n"
           << "  }\n";
    }
    conf << "}\n";
    if (!conf) return platform::Errorf("cannot write %s/nginx.conf", dir);
  }

  std::string confPath = dir + "/nginx.conf";
  std::string errorLog = dir + "/error.log";
  std::string output = dir + "/output.log";
  // The -e option sends messages from before the configuration is read to the same error log that
  // the configuration names.
  auto started = StartServer({.argv = {kNginx, "-p", dir, "-c", confPath, "-e", errorLog},
                              .out = Output::File(output),
                              .err = Output::SameAsOut()},
                             address, port, {output, errorLog});
  if (!started.ok()) return started.error();
  return std::unique_ptr<NginxServer>(new NginxServer(std::move(started).value(), address, port));
}

std::string NginxServer::endpoint() const { return address_ + ":" + std::to_string(port_); }

}  // namespace virelle::testing
