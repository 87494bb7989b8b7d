#pragma once

// The frame of every controller fuzz target: the application the controllers
// need, the script read from the fuzz input, and the byte dumps of its trace.
#include "common/tickcount.h"

#include "fuzzlog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

inline std::string hex(const QByteArray &bytes) { return bytes.toHex(' ').toUpper().toStdString(); }

// The input, read byte by byte; zeros once it runs out.
struct Script
{
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// The events of one input, each at its tick, printed when a rule breaks.
class EventTrace
{
public:
    // `limit`: the events kept at most, for a target whose inputs run long.
    explicit EventTrace(const char *target, size_t limit = SIZE_MAX) : target(target), limit(limit)
    {
        current() = this;
        fuzzLogShown = [](const QString &message) {
            if (current())
                current()->note("log: " + message.toStdString());
        };
    }
    ~EventTrace()
    {
        if (current() == this)
            current() = nullptr;
    }

    void note(const std::string &line)
    {
        if (lines.size() < limit)
            lines.push_back(std::to_string(tickCount()) + " " + line);
    }

    [[noreturn]] void fail(const std::string &why) const
    {
        std::fprintf(stderr, "%s: %s\nevents:\n", target, why.c_str());
        for (const std::string &line : lines)
            std::fprintf(stderr, "  %s\n", line.c_str());
        std::abort();
    }

private:
    static EventTrace *&current()
    {
        static EventTrace *trace = nullptr;
        return trace;
    }

    const char *target;
    size_t limit;
    std::vector<std::string> lines;
};

// From LLVMFuzzerTestOneInput: every input starts at the same tick and is
// read to 4096 bytes at most.
inline Script startScript(const uint8_t *data, size_t size)
{
    TickCountForTesting::set(1000);
    return Script{data, qMin<size_t>(size, 4096)};
}

// All of LLVMFuzzerTestOneInput: a run of the target's `Run` plays the input,
// made from the script where it reads its set-up from it.
template <class Run>
int playScript(const uint8_t *data, size_t size)
{
    Script script = startScript(data, size);
    if constexpr (std::is_constructible_v<Run, Script &>) {
        Run run(script);
        run.play(script);
    } else {
        Run run;
        run.play(script);
    }
    return 0;
}
