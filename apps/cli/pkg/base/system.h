// The few calls of the operating system whose form differs between POSIX and Windows.
#pragma once

#include <ctime>
#include <string_view>

namespace kest {

// Readies standard output and error for the program's text: on a Windows console, UTF-8 and ANSI
// colour codes; on Windows pipes and files, bytes passed as written ("\n" never becomes "\r\n").
// Nothing to do elsewhere.
void PrepareConsole();

enum class StdStream { Out, Err };

// Writes all of `text` to the stream's descriptor with as few writes as it takes, past stdio and
// its lock. When the stream is gone the text is dropped: there is nowhere to report it.
void WriteAll(StdStream stream, std::string_view text);

// Names the calling thread (at most 15 bytes) where the system shows thread names (top -H, ps -L,
// /proc/<pid>/task/<tid>/comm); nothing elsewhere.
void NameThisThread(const char* name);

// `when` in the local time zone, and in UTC.
std::tm LocalTime(std::time_t when);
std::tm UtcTime(std::time_t when);

}  // namespace kest
