#pragma once
// The formatter every logger of the tool uses: kLogLinePattern in local
// time. Names in messages are escaped where they enter a message (see
// Logger in logging.h), not here, so that the tool's own format texts keep
// their characters.

#include <memory>

#include <spdlog/formatter.h>

std::unique_ptr<spdlog::formatter> make_log_formatter();
