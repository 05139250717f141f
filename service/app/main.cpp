// hoshipal-service: see service/README.md.
#include <curl/curl.h>
#include <sodium.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "service/app/service.hpp"
#include "service/config/settings.hpp"

namespace {

// Each chat in flight holds a client connection and an upstream one: take every
// descriptor the hard limit allows rather than the usual 1024.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace config = hoshipal::service::config;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto loaded = config::load(args, config::process_environment);
  if (!loaded) {
    std::fprintf(stderr, "hoshipal-service: %s\n(see hoshipal-service --help)\n", loaded.error().c_str());
    return 2;
  }
  if (const auto* help = std::get_if<config::Help>(&*loaded)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  const auto& settings = std::get<config::Settings>(*loaded);

  if (sodium_init() < 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "hoshipal-service: cannot initialise libsodium or libcurl\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is an error code, not a signal
  raise_descriptor_limit();

  auto service = hoshipal::service::app::Service::create(settings);
  if (!service) {
    std::fprintf(stderr, "hoshipal-service: %s\n", service.error().c_str());
    return 1;
  }
  std::printf("listening on http://%s\n", (*service)->address().c_str());
  std::fflush(stdout);
  (*service)->run();
  service->reset();
  curl_global_cleanup();
  return 0;
}
