#pragma once
// The formatter every logger of the tool uses: kLogLinePattern, with the
// message's control characters escaped (see `escaped`). Messages carry names
// read from bundles, metadata and manifests; a line break or an escape
// sequence in such a name must not forge a log line or recolour a terminal.

#include <memory>

#include <spdlog/formatter.h>

std::unique_ptr<spdlog::formatter> make_log_formatter();
