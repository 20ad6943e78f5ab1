// A program built without exceptions, and with strict warnings, that uses
// the C++ interface through its std::nothrow overloads: the header must
// compile so, and those paths must work so.  Exits 0 when all is well.
#include <cstdio>
#include <string>
#include <string_view>

#include "plim.hpp"

namespace {

// Counts the failed checks; main turns it into the exit status.
int failures = 0;

// Reports a failure and goes on, so one run can name several failed checks.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cxx_no_exceptions: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  const std::string_view text = "without exceptions, without exceptions, without exceptions";
  for (plim::format format : {plim::format::raw, plim::format::wrapped, plim::format::gzip}) {
    auto packed = plim::compress(text, {.format = format}, std::nothrow);
    check(packed.ok(), "compress");
    // The empty options leave the format to be detected, so raw, wrapped and gzip data must all be
    // recognised here.
    auto back = plim::decompress(*packed, {}, std::nothrow);
    check(back && back->size() == text.size(), "decompress");
  }

  std::string packed;
  check(plim::compress(text, packed, {}, std::nothrow).ok(), "compress into a string");
  std::string unpacked;
  auto size = plim::decompress(packed, unpacked, {}, std::nothrow);
  check(size && unpacked == text, "decompress into a string");
  check(plim::compress_bound(text.size()) >= packed.size(), "compress_bound");

  auto engine = plim::compressor::make({.level = 9}, std::nothrow);
  check(engine.ok(), "compressor::make");
  std::byte room[256];
  // With flush::finish and room for the whole stream, one step has to end it, which the next check
  // demands.
  auto step = engine->step(plim::as_byte_span(text), room, plim::flush::finish, std::nothrow);
  check(step && step->ended, "compressor::step");
  auto copy = engine->copy(std::nothrow);
  check(copy.ok(), "compressor::copy");
  // Here a true value means an error, so success is the negated result, unlike the ok() checks
  // above.
  check(!engine->reset(std::nothrow), "compressor::reset");
  check(engine->params(10, plim::strategy::standard, std::nothrow) == plim::errc::stream_error,
        "compressor::params refuses level 10");

  auto reader = plim::decompressor::make({}, std::nothrow);
  check(reader.ok(), "decompressor::make");
  std::byte out[256];
  // Only the first step->produced bytes of room were written; the rest is uninitialised and must
  // not reach the decoder.
  auto read = reader->step(std::span(room).first(step->produced), out, std::nothrow);
  check(read && read->ended && read->produced == text.size(), "decompressor::step");

  const auto bad = plim::decompress(std::string_view("not compressed"), {}, std::nothrow);
  check(!bad.has_value() && bad.error() == plim::errc::data_error && *bad.message() != '\0',
        "damage");
  // bad holds no value, so the two-byte fallback must come back.
  check(bad.value_or(std::vector<std::byte>(2)).size() == 2, "result::value_or");
  auto wrong = plim::compress(text, {.level = 12}, std::nothrow);
  check(!wrong && wrong.error() == std::errc::invalid_argument, "bad options");
  return failures == 0 ? 0 : 1;
}
