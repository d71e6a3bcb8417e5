// jq programs from outside applied to values. Each runs in a helper
// process started without environment, in an emptied folder, unable to
// open any file, bounded in time, memory and output; warm helpers keep the
// programs they compiled. The server never loads libjq itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "document.hpp"
#include "lib.hpp"

namespace talvirune {

// What stopped a program from giving its value.
enum class JqFault : std::uint8_t {
    // It is not a jq program; nothing ran.
    Compile,
    // jq's own error while it ran (`error`, a wrong type, `halt_error`).
    Runtime,
    // It ran for 2 s of wall time.
    TimedOut,
    // It needed more than 512 MiB of address space.
    OutOfMemory,
    // Its result passed the bound the caller gave.
    OutputTooLarge,
    // The value is past 16 MiB as compact JSON: it was not handed to jq.
    InputTooLarge,
    // The caller's cancellation stopped it.
    Cancelled,
    // No helper could be started, or it ended without an answer.
    Helper,
};

// A fault and its text: jq's own message for `Compile` and `Runtime`, the
// program's for the others. The error is a `usage` one for `Compile`, a
// local one otherwise: the caller decides what a failure after a request
// becomes.
struct JqFailure {
    JqFault fault;
    CliError error;
};

// Either the program's value or what stopped it.
using JqResult = Result<Document, JqFailure>;

// Asked while a program runs, every 50 ms at most; true stops it (the same
// contract as `TransferWatch::cancelled`). May be empty.
using JqCancelled = std::function<bool()>;

// Runs programs in helpers of the executable `helper`, started when a call
// finds none idle and kept for the next calls (up to 4 idle). Thread-safe:
// each call has a helper to itself. A helper that timed out, ran out of
// memory, was cancelled or ended is killed, reaped and replaced.
class JqEngine {
public:
    explicit JqEngine(const std::string& helper);
    JqEngine(const JqEngine&) = delete;
    JqEngine& operator=(const JqEngine&) = delete;
    // Kills the idle helpers; no call may be running.
    ~JqEngine();

    // Whether `program` compiles, without running it: a `usage` failure with
    // jq's message when it does not, a local one when no helper answered.
    Status check(std::string_view program, const JqCancelled& cancelled = {});

    // `program` applied to `value`: its one output as it is, several as a
    // JSON array of them, none as an empty array. Its numbers are jq's
    // doubles, read back as the document's printer writes numbers. Fails
    // when jq's compact text of the result passes `max_output_bytes`.
    JqResult apply(std::string_view program, const Document& value, std::size_t max_output_bytes,
                   const JqCancelled& cancelled = {});
    // The same for the value of the JSON text `json`.
    JqResult apply(std::string_view program, std::string_view json, std::size_t max_output_bytes,
                   const JqCancelled& cancelled = {});

    // The pool of helpers. Defined with the engine.
    struct Pool;

private:
    std::unique_ptr<Pool> pool_;
};

// The helper of the running executable (`/proc/self/exe`): where the
// package installs it, relative to the programs, or else beside the
// executable, where the build makes both. The installed path when neither
// exists, so that starting it names it.
Result<std::string> find_jq_helper();

}  // namespace talvirune
