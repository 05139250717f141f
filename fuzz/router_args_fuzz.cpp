// The router's argument extraction: any command name (any bytes) with any JSON.
// Input: "<command name>\n<JSON arguments>" (arguments that are not JSON are passed
// as a JSON string). A known name is answered exactly once: by its handler when
// every key is there with its type, otherwise by a rejection naming the key and the
// command; an unknown name is not recognised and nothing runs.

#include <chrono>
#include <future>

#include "stub_router.hpp"
#include "text/utf8.hpp"

using hoshipal::CommandResult;
using hoshipal::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hoshipal::fuzz::StubRouter world;
  const auto [name, rest] = hoshipal::fuzz::split_line(hoshipal::fuzz::as_text(data, size));
  Json args = Json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = Json(hoshipal::text::to_utf8_lossy(rest));

  const hoshipal::CommandSpec* spec = world.real_table().find(name);
  const int calls_before = world.calls();
  auto answered = std::make_shared<std::promise<CommandResult>>();
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto future = answered->get_future();
  const bool known = world.router().dispatch(name, args, nullptr, [answered, answers](CommandResult r) {
    if (answers->fetch_add(1) == 0) answered->set_value(std::move(r));
  });

  FUZZ_CHECK(known == (spec != nullptr), name);
  if (!known) {
    FUZZ_CHECK(world.calls() == calls_before && answers->load() == 0, name);
    return 0;
  }
  FUZZ_CHECK(future.wait_for(std::chrono::seconds(20)) == std::future_status::ready, name, "no answer");
  const CommandResult result = future.get();
  if (result) {
    // Only the handler answers successfully (the stub answers its command's name).
    FUZZ_CHECK(*result == Json(spec->name), name);
    FUZZ_CHECK(world.calls() == calls_before + 1, name);
  } else {
    FUZZ_CHECK(world.calls() == calls_before, name, result.error());
    FUZZ_CHECK(result.error().starts_with("invalid args `"), result.error());
    FUZZ_CHECK(result.error().find("` for command `" + spec->name + "`: ") != std::string::npos,
               result.error());
    bool names_a_key = false;
    for (const auto& arg : spec->args)
      names_a_key |= result.error().starts_with("invalid args `" + arg.key + "`");
    FUZZ_CHECK(names_a_key, result.error());
  }
  FUZZ_CHECK(answers->load() == 1, name, "answered more than once");
  return 0;
}
