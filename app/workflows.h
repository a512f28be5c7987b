#pragma once
// The workflows of the modes. Each takes the mode word as argv[0] and its options
// after it, and returns 0 on success or 1 after an orderly stop that it
// reported itself. Errors of the file system and the engines escape as
// exceptions to the dispatch.

int run_create(int argc, const char* const argv[]);
int run_convert(int argc, const char* const argv[]);
int run_download(int argc, const char* const argv[]);
int run_verify(int argc, const char* const argv[]);
int run_remove(int argc, const char* const argv[]);
int run_sign(int argc, const char* const argv[]);
int run_list(int argc, const char* const argv[]);
