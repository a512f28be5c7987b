#pragma once
// Reporter: where an engine's lines for the person running the tool go.
//
// Engines (conversion, and any other that tells the user what it does) take
// a Reporter by reference instead of writing to the console, so that the
// program decides where the lines end up and a test can read them back as
// they were reported. Log lines are a separate matter: they go through the
// spdlog loggers of core/logging.h.
//
// A line is given without its line break; the reporter ends it.

#include <string_view>

class Reporter {
 public:
  virtual ~Reporter() = default;

  // A line telling what is being done; the console prints it on standard
  // output.
  virtual void progress(std::string_view line) = 0;

  // A line about something that went wrong; the console prints it on the
  // error stream.
  virtual void problem(std::string_view line) = 0;

  // Every line reported so far reaches its destination. An engine calls it
  // when a step of its work (a bundle) has ended; until then a reporter may
  // hold progress lines back, to write them together. A problem line is
  // never held back, nor are the progress lines before it.
  virtual void flush() {}
};
