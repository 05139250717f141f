// The JSON-lines loop of `hoshipal-cli serve` over the router: any bytes as input.
// Every line that is not blank gets exactly one answer line, a JSON object with the
// request's "id" and either "ok" or "error"; the loop never stops early.

#include <sstream>

#include "cli/cli.hpp"
#include "stub_router.hpp"

using hoshipal::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hoshipal::fuzz::StubRouter world;
  const std::string input(hoshipal::fuzz::as_text(data, size));

  std::size_t requests = 0;
  {
    std::istringstream lines(input);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) ++requests;
    }
  }

  std::istringstream in(input);
  std::ostringstream out;
  hoshipal::cli::HeadlessWindow window;
  hoshipal::cli::serve(world.router(), &window, in, out);

  std::istringstream answers(out.str());
  std::string line;
  std::size_t count = 0;
  while (std::getline(answers, line)) {
    ++count;
    const Json answer = Json::parse(line, nullptr, false);
    FUZZ_CHECK(answer.is_object(), line);
    FUZZ_CHECK(answer.contains("id"), line);
    FUZZ_CHECK(answer.contains("ok") != answer.contains("error"), line);
    FUZZ_CHECK(answer.size() == 2, line);
    if (answer.contains("ok")) {
      FUZZ_CHECK(
          answer["ok"].is_string() && world.real_table().find(answer["ok"].get<std::string>()) != nullptr,
          line);
    } else {
      FUZZ_CHECK(answer["error"].is_string() && !answer["error"].get<std::string>().empty(), line);
    }
  }
  FUZZ_CHECK(count == requests, input, out.str());
  return 0;
}
