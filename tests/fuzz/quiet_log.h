// The parsers log a line for every unexpected item, and a fuzzer feeds them millions. Every
// fuzz target sends its own standard error to /dev/null, while libFuzzer and the sanitizers
// keep reporting on a copy of it (libFuzzer's -close_fd_mask=2, put first so that one given on
// the command line still wins, for a look at what the parsers say).
#pragma once

// Adds the flag to the arguments that libFuzzer is about to read. quiet_log.cpp calls it from
// the default LLVMFuzzerInitialize; a target with an initializer of its own calls it there.
void quiet_target_log(int* argc, char*** argv);
