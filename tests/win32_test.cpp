// The 32-bit Windows program, run under wine: backslash paths, CR LF line ends, short
// names for long ones, the names Windows would change, and 64-bit file positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container/format.h"
#include "container/names.h"
#include "container/progress.h"
#include "platform/display.h"
#include "kelx/result.h"
#include "tests/support.h"

namespace kelx {
namespace {

using namespace test;

class Win32 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("WINEDEBUG", "-all", 1);
        // The first start of wine makes its prefix and says so; keep that out of the
        // tests' console text.
        TempDir warmUp;
        runCommand(warmUp.path(), {KELX_WINE, KELX_WIN32_PROGRAM});
    }

    RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> command = {KELX_WINE, KELX_WIN32_PROGRAM};
        command.insert(command.end(), args.begin(), args.end());
        return runCommand(dir_.path(), command);
    }

    TempDir dir_;
};

// Runs kel-x.exe with `args` in a terminal of its own, in the folder `cwd`: there wine
// gives it a console no other process shares, as Windows does a program double-clicked
// or dropped on. Once it asks for Enter, Enter is pressed every second until it ends
// (wine's console drops what was typed before it reads). The text comes back with
// wine's control sequences and carriage returns left out, up to its last line: what
// follows is the console's echo of the key.
RunResult runAlone(const fs::path& cwd, const std::vector<std::string>& args)
{
    std::vector<std::string> command = {KELX_WINE, KELX_WIN32_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    int terminal = -1;
    winsize wide{};
    wide.ws_row = 50;
    wide.ws_col = 400;  // so that no line of the tests' long paths wraps
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &wide);
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::chdir(cwd.c_str()) == 0)
            ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    RunResult result;
    result.status = -1;
    if (child < 0)
        return result;
    constexpr std::string_view prompt = "Press Enter to close.";
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto pressed = std::chrono::steady_clock::time_point{};
    int status = 0;
    bool ended = false;
    // Wine's own processes hold the terminal open after the program ends, so the end
    // is the program's exit, not the terminal's.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(terminal, chunk, sizeof chunk);
            if (n > 0)
                shown.append(chunk, static_cast<std::size_t>(n));
        }
        const auto now = std::chrono::steady_clock::now();
        if (shown.find(prompt) != std::string::npos && now - pressed > std::chrono::seconds(1)) {
            pressed = now;
            if (::write(terminal, "\r", 1) != 1)
                break;
        }
        ended = ::waitpid(child, &status, WNOHANG) == child;
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(terminal);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\x1b') {
            // A control sequence: its parameters up to its final letter.
            while (i + 1 < shown.size() && !std::isalpha(static_cast<unsigned char>(shown[i + 1])))
                ++i;
            ++i;
        } else if (shown[i] != '\r') {
            result.err += shown[i];
        }
    }
    if (const std::size_t last = result.err.find(std::string(prompt) + "\n"); last != std::string::npos)
        result.err.resize(last + prompt.size() + 1);
    return result;
}

// What Explorer hands a program for an item dropped on it: its whole Windows path.
std::string windowsPath(const fs::path& path)
{
    std::string windows = "Z:" + path.string();
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// Console text as the Windows program writes it: each line feed as CR LF.
std::string crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

struct StoredEntry {
    std::string path;  // with "/" between components
    RecordKind kind;
    std::uint64_t dataStart;
};

// The entries of a well-formed container in file order, and its record count.
std::vector<StoredEntry> entriesOf(const Bytes& container, std::uint64_t& records)
{
    std::vector<StoredEntry> entries;
    std::vector<std::string> folders;
    std::size_t at = headerSize;
    records = 0;
    while (at + recordSize <= container.size()) {
        const EntryRecord record =
            decodeRecord(std::span<const std::uint8_t, recordSize>(container.data() + at, recordSize));
        at += recordSize;
        ++records;
        if (record.kind() == RecordKind::end) {
            if (folders.empty())
                break;
            folders.pop_back();
            continue;
        }
        std::string path;
        for (const auto& folder : folders)
            path += folder + "/";
        path += std::string(record.nameView());
        entries.push_back({path, record.kind(), at});
        if (record.kind() == RecordKind::folder)
            folders.emplace_back(record.nameView());
        else
            at += record.size;
    }
    return entries;
}

TEST_F(Win32, WorkedExampleExtractsWithBackslashesAndCrLf)
{
    const Example example;
    writeFile(dir_ / "save.kel", example.container());
    const RunResult result = run({"x", "save"});
    EXPECT_EQ(result.err, crlf(std::string(banner()) + "extract files...\n\n"
                                                       "[.\\save]\n"
                                                       "\".\\save\\icon.sys\"\n"
                                                       "\".\\save\\a.ico\"\n"
                                                       "[.\\save\\sub]\n"
                                                       "\".\\save\\sub\\x.bin\"\n"
                                                       "\ndone\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(dir_ / "save/icon.sys"), example.iconSys);
    EXPECT_EQ(readFile(dir_ / "save/a.ico"), example.icon);
    EXPECT_EQ(readFile(dir_ / "save/sub/x.bin"), example.xbin);
}

// A listing joins components with "/" on Windows too, so that "\\" only ever starts
// an escape and the listing reads back as it does on Linux; the progress lines keep
// Windows' own separator.
TEST_F(Win32, AListingJoinsComponentsWithSlashes)
{
    fs::create_directories(dir_ / "photos/2024");
    writeFile(dir_ / "photos/2024/001.jpg", "jpg");
    const RunResult packed = run({"a", "photos"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.err.find(crlf("[.\\photos\\2024]\n\".\\photos\\2024\\001.jpg\"\n")), std::string::npos)
        << packed.err;
    const RunResult listed = run({"l", "photos"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, crlf("-\t2024/\n3\t2024/001.jpg\n"));
}

TEST_F(Win32, PackedWorkedExampleAgreesWithItsHeader)
{
    const Example example;
    example.writeTree(dir_ / "save");
    const RunResult result = run({"a", "save"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.ends_with("\r\n\r\ndone\r\n"));

    const Bytes container = readFile(dir_ / "save.kel");
    EXPECT_EQ(container.size(), 1434u);
    std::uint64_t records = 0;
    const auto entries = entriesOf(container, records);
    const ArchiveHeader header = decodeHeader(std::span<const std::uint8_t, headerSize>(container.data(), headerSize));
    EXPECT_EQ(header.entryCount, records);
    EXPECT_EQ(records, 6u);
    std::map<std::string, std::uint64_t> starts;
    for (const auto& entry : entries)
        starts[entry.path] = entry.dataStart;
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(header.iconSysOffset, starts.at("icon.sys"));
    EXPECT_EQ(header.iconOffset, starts.at("a.ico"));
    EXPECT_TRUE(starts.count("sub/x.bin"));
}

TEST_F(Win32, LongNamesAreStoredUnderTheirShortNames)
{
    const std::string longName = std::string(56, 'n') + ".txt";  // 60 bytes
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save" / longName, Bytes{'l', 'o', 'n', 'g'});
    const RunResult packed = run({"a", "save"});
    ASSERT_EQ(packed.status, 0);

    std::uint64_t records = 0;
    const auto entries = entriesOf(readFile(dir_ / "save.kel"), records);
    ASSERT_EQ(entries.size(), 1u);
    const std::string& shortName = entries[0].path;
    EXPECT_LE(shortName.size(), 12u);
    EXPECT_NE(shortName.find('~'), std::string::npos) << shortName;
    // The user is told, in a line before the file's own.
    EXPECT_NE(packed.err.find(crlf("[.\\save]\nkel-x: .\\save\\" + longName + ": stored as " + shortName +
                                   " (longer than 48 bytes)\n\".\\save\\" + shortName + "\"\n")),
              std::string::npos)
        << packed.err;

    fs::remove_all(dir_ / "save");
    ASSERT_EQ(run({"x", "save"}).status, 0);
    EXPECT_EQ(readFile(dir_ / "save" / shortName), (Bytes{'l', 'o', 'n', 'g'}));
}

// "x" refuses them before anything is made for them; "l" lists them as they are, as
// the container is whole, but for "." and "..", which no record may hold. A backslash
// inside a name is listed escaped, never as a separator.
TEST_F(Win32, NamesWindowsWouldChangeAreRefused)
{
    for (const char* name : {"a:b", "c:", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\x01z", "dot.", "space ",
                             "CON", "con.txt", "Nul", "COM1", "lpt9.log", "AUX .txt", "CONIN$", "conout$.txt",
                             "COM\xB9", "lpt\xB2.log", "clock$", "a\\b", "..", "."}) {
        for (std::uint32_t flags : {0u, folderFlag}) {
            SCOPED_TRACE(std::string(name) + (flags ? " folder" : " file"));
            fs::remove_all(dir_ / "save");
            writeFile(dir_ / "save.kel", ContainerBuilder(flags ? 3 : 2).record(name, 0, flags).end().end().bytes());
            const bool anywhere = std::string_view(name) == "." || std::string_view(name) == "..";
            const RunResult listed = run({"l", "save"});
            EXPECT_EQ(listed.status, anywhere ? statusFor(corrupted) : 0) << listed.err;
            if (!anywhere) {
                std::string line = flags ? "-\t" : "0\t";
                appendListable(line, name, NameRules::windows);
                EXPECT_EQ(listed.out.substr(0, line.size()), line);
                EXPECT_EQ(listed.out.size(), line.size() + (flags ? 3 : 2)) << listed.out;  // a separator, CR LF
            }
            const RunResult result = run({"x", "save"});
            // The reason names the entry, as the console shows a name.
            std::string reason;
            appendDisplayable(reason, nameProblem(name, NameRules::windows), NameRules::windows);
            EXPECT_EQ(result.err, crlf(std::string(banner()) + "extract files...\n\n[.\\save]\nkel-x: save.kel: record at "
                                                                "offset 24: " + reason + "\nerror: file corrupted\n"));
            EXPECT_EQ(result.status, statusFor(corrupted));
            EXPECT_TRUE(fs::is_empty(dir_ / "save"));
        }
    }
}

TEST_F(Win32, RandomTreeRoundTripsExactly)
{
    // Lower case only: Windows names ignore case, so "A" and "a" would be one file.
    writeRandomTree(dir_ / "save", 11, 60, "abcdefghijklmnopqrstuvwxyz0123456789-_+=,;'[]{}()!@#$%^&~ .",
                    NameRules::windows);
    const auto before = snapshot(dir_ / "save");
    const RunResult packed = run({"a", "save"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    fs::remove_all(dir_ / "save");
    const RunResult unpacked = run({"x", "save"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(snapshot(dir_ / "save"), before);
}

TEST_F(Win32, FilesPastTwoGibibytesPackAndExtract)
{
    const std::uint64_t size = 3ull << 30;
    if (scratchSpace() < 3 * size)
        GTEST_SKIP() << "needs 9 GiB of scratch space";
    fs::create_directories(dir_ / "save");
    writeSparseMarked(dir_ / "save/big", size);
    ASSERT_EQ(run({"a", "save"}).status, 0);
    EXPECT_EQ(fs::file_size(dir_ / "save.kel"), 24 + 56 + size + 56);
    fs::rename(dir_ / "save", dir_ / "original");
    ASSERT_EQ(run({"x", "save"}).status, 0);
    EXPECT_TRUE(sameContents(dir_ / "save/big", dir_ / "original/big"));
}

TEST_F(Win32, AFailingRepackKeepsThePreviousContainer)
{
    const Example example;
    example.writeTree(dir_ / "save");
    ASSERT_EQ(run({"a", "save"}).status, 0);
    const Bytes previous = readFile(dir_ / "save.kel");

    writeFile(dir_ / "save/big", Bytes{});
    fs::resize_file(dir_ / "save/big", std::uintmax_t{1} << 32);  // too large, and sparse
    EXPECT_EQ(run({"a", "save"}).status, statusFor(tooLarge));
    fs::remove_all(dir_ / "save");
    EXPECT_EQ(run({"a", "save"}).status, statusFor(readFailed));  // no such folder
    EXPECT_EQ(readFile(dir_ / "save.kel"), previous);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// A log appended to all through the pack fails it, as the handle's description tells,
// and the container that stood there stays as it was.
TEST_F(Win32, AFileAppendedToThroughoutItsPackFails)
{
    const Example example;
    example.writeTree(dir_ / "save");
    ASSERT_EQ(run({"a", "save"}).status, 0);
    const Bytes previous = readFile(dir_ / "save.kel");
    writeFile(dir_ / "save/log.bin", randomBytes(64 << 20, 3));
    std::atomic<bool> packing{true};
    std::thread appender([&] {
        const int log = ::open((dir_ / "save/log.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const Bytes line(4096, '+');
        while (log >= 0 && packing && ::write(log, line.data(), line.size()) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(log);
    });
    const RunResult result = run({"a", "save"});
    packing = false;
    appender.join();
    EXPECT_EQ(result.status, statusFor(readFailed));
    EXPECT_NE(result.err.find(crlf("kel-x: .\\save\\log.bin: changed while it was read (")), std::string::npos)
        << result.err;
    EXPECT_TRUE(result.err.ends_with(crlf(" now)\nerror: couldnt read file\n"))) << result.err;
    EXPECT_EQ(readFile(dir_ / "save.kel"), previous);
}

TEST_F(Win32, AnAbsoluteArgumentNamesItsOwnPlace)
{
    const Example example;
    example.writeTree(dir_ / "work/game");
    fs::create_directories(dir_ / "elsewhere");
    std::string absolute = "Z:" + (dir_ / "work/game").string();
    std::replace(absolute.begin(), absolute.end(), '/', '\\');
    std::vector<std::string> command = {KELX_WINE, KELX_WIN32_PROGRAM, "a", absolute};
    const RunResult packed = runCommand(dir_ / "elsewhere", command);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.err.find("[" + absolute + "]\r\n"), std::string::npos) << packed.err;
    fs::rename(dir_ / "work/game", dir_ / "work/original");
    command[2] = "x";
    command[3] = absolute + ".kel";
    ASSERT_EQ(runCommand(dir_ / "elsewhere", command).status, 0);
    EXPECT_EQ(snapshot(dir_ / "work/game"), snapshot(dir_ / "work/original"));
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(Win32, NamesDifferingOnlyInCaseAreOneName)
{
    writeFile(dir_ / "save.kel", ContainerBuilder().file("Save.dat", {1}).file("save.DAT", {2}).end().bytes());
    for (const char* command : {"l", "x"}) {
        SCOPED_TRACE(command);
        const RunResult result = run({command, "save"});
        EXPECT_EQ(result.status, statusFor(corrupted));
        EXPECT_TRUE(result.err.ends_with("error: file corrupted\r\n")) << result.err;
    }
    EXPECT_EQ(readFile(dir_ / "save/Save.dat"), Bytes{1});
}

// Windows holds each folder being extracted into so that it cannot be renamed. A
// Windows program asks to move one away while a large file is written in it: the
// move is refused and the run ends in the real folder, or (where the move comes too
// late, or the host lets it through) the run fails cleanly or had already finished.
// The rest of the folder never lands anywhere but in the real one.
TEST_F(Win32, AFolderRenamedMidRunIsNeverWrittenThroughItsOldPath)
{
    const Bytes big = randomBytes(256 << 20, 3);
    writeFile(dir_ / "save.kel", ContainerBuilder().folder("sub").file("big", big).file("victim", {'v'}).end().end().bytes());
    Started extraction(dir_.path(), {KELX_WINE, KELX_WIN32_PROGRAM, "x", "save"});
    for (int tries = 0; tries < 20000 && !fs::exists(dir_ / "save/sub/big"); ++tries)
        ::usleep(500);
    runCommand(dir_.path(), {KELX_WINE, "cmd", "/c", "move", "save\\sub", "moved"});
    const RunResult result = extraction.wait();
    const bool inReal = fs::exists(dir_ / "save/sub/victim") || fs::exists(dir_ / "moved/victim");
    if (result.status == 0) {
        EXPECT_TRUE(inReal);
    } else {
        EXPECT_TRUE(result.err.ends_with("\"\r\nerror: couldnt write file\r\n") ||
                    result.err.ends_with("error: couldnt create directory\r\n"))
            << result.err;
    }
    fs::remove_all(dir_ / "moved");
}

// A folder named where a container should be gets the hints Linux gives, before
// anything is packed: that it is a folder, and how to name its container. A root,
// which no container could be named after, is refused as "." is, and an empty
// argument as naming nothing.
TEST_F(Win32, AFolderInPlaceOfTheContainerIsNamedSo)
{
    fs::create_directories(dir_ / "v1.2");
    writeFile(dir_ / "v1.2/f", "x");
    const struct {
        const char* command;
        const char* argument;
        const char* detail;
        const char* closing;
    } cases[] = {
        {"a", "v1.2", "kel-x: v1.2: a folder, not a container; to pack the folder v1.2, name its container: kel-x a "
                      "v1.2.kel",
         "couldnt write file"},
        {"x", "v1.2", "kel-x: v1.2: a folder, not a container", "couldnt read file"},
        {"l", "v1.2", "kel-x: v1.2: a folder, not a container", "couldnt read file"},
        {"a", ".", "kel-x: .: a folder, not a container", "couldnt write file"},
        {"a", "\\", "kel-x: \\: a folder, not a container", "couldnt write file"},
        {"a", "C:\\", "kel-x: C:\\: a folder, not a container", "couldnt write file"},
        {"x", "C:\\", "kel-x: C:\\: a folder, not a container", "couldnt read file"},
        {"l", "/", "kel-x: /: a folder, not a container", "couldnt read file"},
        {"a", "", "kel-x: an empty name names no folder or container", "couldnt read file"},
        {"x", "", "kel-x: an empty name names no folder or container", "couldnt read file"},
        {"l", "", "kel-x: an empty name names no folder or container", "couldnt read file"},
    };
    const auto names = namesIn(dir_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.argument);
        const RunResult result = run({c.command, c.argument});
        EXPECT_TRUE(result.err.ends_with("\r\n\r\n" + crlf(std::string(c.detail) + "\nerror: " + c.closing + "\n")))
            << result.err;
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(namesIn(dir_.path()), names);
    }
}

// Ctrl-C during a pack (here SIGINT, which wine hands on as one) removes the temporary
// before the program ends, and the container that stood there stays.
TEST_F(Win32, CtrlCLeavesNoTemporary)
{
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/big", Bytes(400 << 20, 1));
    const Bytes previous = ContainerBuilder(1).end().bytes();
    writeFile(dir_ / "save.kel", previous);
    const auto temporary = [&] {
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().find(".kel-x-partial-") != std::string::npos)
                return true;
        }
        return false;
    };
    Started packing(dir_.path(), {KELX_WINE, KELX_WIN32_PROGRAM, "a", "save"});
    for (int tries = 0; tries < 20000 && !temporary(); ++tries)
        ::usleep(500);
    ASSERT_TRUE(temporary());
    packing.signal(SIGINT);
    const RunResult result = packing.wait();
    if (result.err.find("\r\ndone\r\n") != std::string::npos)
        GTEST_SKIP() << "the pack ended before the signal came";
    EXPECT_FALSE(temporary());
    EXPECT_EQ(readFile(dir_ / "save.kel"), previous);
}

// What another program puts at a name while the program writes the file that is to
// take it stays as it was put, and the run fails and says why: a document saved where
// no container stood, or over the one that did, or a folder in its place; and in `x`,
// a folder or a document in place of a file being replaced. The racer acts once the
// temporary is there; a run whose temporary was gone by then is tried again.
TEST_F(Win32, WhatTakesANameMidRunIsLeftAsItIs)
{
    const auto putDocument = [](const fs::path& at) {
        writeFile(fs::path(at) += ".saving", "the user's own words");
        fs::rename(fs::path(at) += ".saving", at);
    };
    const auto documentStands = [](const fs::path& at) {
        return fs::is_regular_file(at) && readFile(at) == Bytes{'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ',
                                                                  'o', 'w', 'n', ' ', 'w', 'o', 'r', 'd', 's'};
    };
    const auto putFolder = [](const fs::path& at) {
        fs::remove(at);
        fs::create_directory(at);
        writeFile(at / "inside", "kept");
    };
    const auto folderStands = [](const fs::path& at) {
        return fs::is_directory(at) && namesIn(at) == std::vector<std::string>{"inside"};
    };
    const auto temporaryIn = [](const fs::path& folder) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().find(".kel-x-partial-") != std::string::npos)
                return true;
        }
        return false;
    };
    const Bytes big(256 << 20, 1);
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/big", big);
    const Bytes container = ContainerBuilder().file("big", big).end().bytes();
    const std::string packing = "kel-x: save.kel: " + std::string(containerNameTaken);
    const std::string extracting = "kel-x: .\\save\\big: " + std::string(fileNameTaken);
    const struct {
        const char* what;
        const char* command;
        bool containerStood;
        std::function<void(const fs::path&)> put;
        std::function<bool(const fs::path&)> stands;
    } cases[] = {
        {"a document where none stood", "a", false, putDocument, documentStands},
        {"a document over the container", "a", true, putDocument, documentStands},
        {"a folder in the container's place", "a", true, putFolder, folderStands},
        {"a folder in an extracted file's place", "x", true, putFolder, folderStands},
        {"a document over an extracted file", "x", true, putDocument, documentStands},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool packs = c.command == std::string_view("a");
        const fs::path at = packs ? dir_ / "save.kel" : dir_ / "save/big";
        const fs::path beside = at.parent_path();
        RunResult result;
        bool raced = false;
        for (int attempt = 0; attempt < 3 && !raced; ++attempt) {
            fs::remove_all(dir_ / "save.kel");
            if (packs) {
                fs::remove_all(dir_ / "save");
                fs::create_directories(dir_ / "save");
                writeFile(dir_ / "save/big", big);
                if (c.containerStood)
                    writeFile(dir_ / "save.kel", ContainerBuilder(1).end().bytes());
            } else {
                writeFile(dir_ / "save.kel", container);
                fs::remove_all(dir_ / "save/big");
                writeFile(dir_ / "save/big", "old");
            }
            Started run(dir_.path(), {KELX_WINE, KELX_WIN32_PROGRAM, c.command, "save"});
            for (int tries = 0; tries < 20000 && !temporaryIn(beside); ++tries)
                ::usleep(500);
            if (temporaryIn(beside)) {
                c.put(at);
                // Still there after the put, the temporary had not yet taken the name.
                raced = temporaryIn(beside);
            }
            result = run.wait();
        }
        if (!raced)
            GTEST_SKIP() << "each run ended before the racer could act";
        EXPECT_TRUE(result.err.ends_with(crlf((packs ? packing : extracting) + "\nerror: couldnt write file\n")))
            << result.err;
        EXPECT_EQ(result.status, statusFor(writeFailed));
        EXPECT_TRUE(c.stands(at));
        EXPECT_FALSE(temporaryIn(beside));
    }
}

// The program carries a manifest that runs it as the user who starts it: without
// one, a 32-bit program's writes under C:\Program Files may go to a VirtualStore that
// no other program sees.
TEST_F(Win32, TheProgramAsksToRunAsItsInvoker)
{
    const Bytes program = readFile(KELX_WIN32_PROGRAM);
    const std::string_view text(reinterpret_cast<const char*>(program.data()), program.size());
    EXPECT_NE(text.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string_view::npos);
    EXPECT_NE(text.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string_view::npos);
    EXPECT_EQ(run({"--version"}).status, 0);
    EXPECT_NE(text.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string_view::npos);
}

// Windows users ask for the usage with "/?"; it is the answer, as --help is. And a run
// whose console is shared (here, with wine's own) never waits for Enter.
TEST_F(Win32, SlashQuestionMarkAsksForTheUsage)
{
    const RunResult asked = run({"/?"});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, run({"--help"}).out);
    EXPECT_NE(asked.out.find("syntax: kel-x [command] [file]"), std::string::npos) << asked.out;
    EXPECT_EQ(asked.err.find("Press Enter"), std::string::npos);
}

// A folder dropped on the program, alone on its console, is packed into the container
// beside it, as "kel-x a" packs it; a container dropped on it is unpacked into the
// folder beside it; and the window waits for Enter after the outcome. A double-click
// with no argument says what else it takes. One argument in a shared console (a
// script's) is still the usage, and touches nothing.
TEST_F(Win32, ADroppedFolderIsPackedAndADroppedContainerUnpacked)
{
    const Example example;
    example.writeTree(dir_ / "work/save");
    example.writeTree(dir_ / "work/v1.2");
    ASSERT_EQ(run({"a", "work\\save"}).status, 0);
    const Bytes reference = readFile(dir_ / "work/save.kel");
    fs::remove(dir_ / "work/save.kel");

    const RunResult scripted = run({windowsPath(dir_ / "work/save")});
    EXPECT_EQ(scripted.status, 255);
    EXPECT_TRUE(scripted.err.ends_with("  l: list files in kel file\r\n\r\n")) << scripted.err;
    EXPECT_FALSE(fs::exists(dir_ / "work/save.kel"));

    const RunResult packed = runAlone(dir_.path(), {windowsPath(dir_ / "work/save")});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.err.find("archive files...\n"), std::string::npos) << packed.err;
    EXPECT_TRUE(packed.err.ends_with("\ndone\nPress Enter to close.\n")) << packed.err;
    EXPECT_EQ(readFile(dir_ / "work/save.kel"), reference);
    // A folder whose name holds a dot goes into its name with ".kel" added.
    EXPECT_EQ(runAlone(dir_.path(), {windowsPath(dir_ / "work/v1.2")}).status, 0);
    EXPECT_EQ(readFile(dir_ / "work/v1.2.kel"), reference);

    fs::rename(dir_ / "work/save", dir_ / "original");
    const RunResult unpacked = runAlone(dir_.path(), {windowsPath(dir_ / "work/save.kel")});
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_NE(unpacked.err.find("extract files...\n"), std::string::npos) << unpacked.err;
    EXPECT_TRUE(unpacked.err.ends_with("\ndone\nPress Enter to close.\n")) << unpacked.err;
    EXPECT_EQ(snapshot(dir_ / "work/save"), snapshot(dir_ / "original"));

    const RunResult clicked = runAlone(dir_.path(), {});
    EXPECT_EQ(clicked.status, 255);
    EXPECT_TRUE(clicked.err.ends_with("  l: list files in kel file\n\n"
                                      "Drop a folder or a container on kel-x.exe, or open kel-x.html.\n"
                                      "Press Enter to close.\n"))
        << clicked.err;
}

TEST_F(Win32, FailuresEndWithTheirStatus)
{
    EXPECT_EQ(run({"x", "missing"}).status, statusFor(readFailed));
    EXPECT_EQ(run({"q", "save"}).status, 255);
    const RunResult usage = run({});
    EXPECT_EQ(usage.status, 255);
    EXPECT_TRUE(usage.err.ends_with("  l: list files in kel file\r\n\r\n"));
}

// The dot rules read the last component only, "/" separates as "\" does, and a path
// from the current drive's root is taken as given.
TEST_F(Win32, ArgumentFormsNameTheContainerAndFolder)
{
    const Example example;
    std::string rootRelative = (dir_ / "work/game").string();
    std::replace(rootRelative.begin(), rootRelative.end(), '/', '\\');
    struct Case {
        const char* cwd;  // below the scratch folder
        std::string argument;
        std::string folderLine;
        const char* container;  // below the scratch folder
    };
    const Case cases[] = {
        {"work/inner", "..\\game", "[.\\..\\game]", "work/game.kel"},
        {"work/inner", "../game", "[.\\../game]", "work/game.kel"},
        {"work", "./game", "[.\\game]", "work/game.kel"},
        {"work", "game/", "[.\\game]", "work/game.kel"},
        {"work", "backup.old\\game", "[.\\backup.old\\game]", "work/backup.old/game.kel"},
        {"work", rootRelative, "[" + rootRelative + "]", "work/game.kel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        fs::remove_all(dir_ / "work");
        example.writeTree(dir_ / "work/game");
        example.writeTree(dir_ / "work/backup.old/game");
        fs::create_directories(dir_ / "work/inner");
        const RunResult packed =
            runCommand(dir_ / c.cwd, {KELX_WINE, KELX_WIN32_PROGRAM, "a", c.argument});
        ASSERT_EQ(packed.status, 0) << packed.err;
        EXPECT_NE(packed.err.find(c.folderLine + "\r\n"), std::string::npos) << packed.err;
        EXPECT_EQ(fs::file_size(dir_ / c.container), example.container().size());
    }
}

// A name the ANSI code page cannot carry is packed under its short name, as one with
// a "?" is; two names that differ only in case cannot both go into one container.
TEST_F(Win32, NamesThatCannotRoundTripArePackedOrRefused)
{
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/\xCE\xA9-omega.txt", "omega");  // U+03A9, not in the ANSI code page
    const RunResult packed = run({"a", "save"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::uint64_t records = 0;
    const std::vector<StoredEntry> entries = entriesOf(readFile(dir_ / "save.kel"), records);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].path, "O-omega.txt");
    EXPECT_EQ(entries[0].path.find('?'), std::string::npos) << entries[0].path;
    EXPECT_NE(packed.err.find(crlf("kel-x: .\\save\\?-omega.txt: stored as " + entries[0].path +
                                   " (not in the code page)\n\".\\save\\" + entries[0].path + "\"\n")),
              std::string::npos)
        << packed.err;
    fs::remove_all(dir_ / "save");
    ASSERT_EQ(run({"x", "save"}).status, 0);
    EXPECT_EQ(readFile(dir_ / "save" / entries[0].path), (Bytes{'o', 'm', 'e', 'g', 'a'}));

    fs::remove_all(dir_ / "save");
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/Save.dat", "1");
    writeFile(dir_ / "save/save.dat", "2");
    const RunResult refused = run({"a", "save"});
    EXPECT_EQ(refused.status, statusFor(badName));
    EXPECT_TRUE(refused.err.ends_with(crlf("\".\\save\\save.dat\"\nkel-x: .\\save\\save.dat: differs from an earlier name "
                                           "in this folder only in case, which Windows takes as one name\n"
                                           "error: unsupported file name\n")))
        << refused.err;
}

// A name typed with characters the ANSI code page lacks is never taken as its
// look-alike ("Omega" for the omega): it names no file, and nothing is made.
TEST_F(Win32, TypedNamesOutsideTheCodePageNameNoFile)
{
    const Example example;
    example.writeTree(dir_ / "Omega");
    writeFile(dir_ / "Omega.kel", example.container());
    // As typed (UTF-8), and as a pipe shows it: "?" for each character the code page lacks.
    const struct {
        const char* name;
        const char* shown;
    } typed[] = {{"\xCE\xA9mega", "?mega"},
                 {"\xCE\xA6\xCE\xAC\xCE\xBA\xCE\xB5\xCE\xBB\xCE\xBF\xCF\x82", "???????"},
                 {"\xE6\x97\xA5\xE6\x9C\xAC", "??"}};
    const auto names = namesIn(dir_.path());
    for (const auto [name, shown] : typed) {
        fs::create_directories(dir_ / name);
        writeFile(dir_ / name / "f", "typed");
        for (const char* command : {"a", "x", "l"}) {
            SCOPED_TRACE(std::string(command) + " " + name);
            const RunResult result = run({command, name});
            EXPECT_EQ(result.status, statusFor(badName));
            EXPECT_TRUE(result.err.ends_with(
                crlf(" files...\n\nkel-x: " + std::string(shown) +
                     ": typed with characters the ANSI code page lacks, so kel-x cannot name that file\n"
                     "error: unsupported file name\n")))
                << result.err;
            EXPECT_TRUE(result.out.empty());
        }
        fs::remove_all(dir_ / name);
    }
    EXPECT_EQ(namesIn(dir_.path()), names);
    EXPECT_EQ(readFile(dir_ / "Omega.kel"), example.container());
}

// The program under a code page that wine takes from a locale: C.UTF-8, which every
// system has, gives 1252; a Japanese locale, made by scripts/win32, gives 932. The
// files' names on disk are UTF-8 either way.
class Win32CodePage : public Win32 {
protected:
    RunResult runUnder(const std::string& locale, const std::vector<std::string>& args)
    {
        std::vector<std::string> command = {"env", "LANG=" + locale, "LC_ALL=" + locale};
        if (fs::exists(fs::path(KELX_WINE_LOCALES) / locale))
            command.push_back(std::string("LOCPATH=") + KELX_WINE_LOCALES);
        command.insert(command.end(), {KELX_WINE, KELX_WIN32_PROGRAM});
        command.insert(command.end(), args.begin(), args.end());
        return runCommand(dir_.path(), command);
    }

    // Skips the test where the locale was not made.
    void needLocale(const std::string& locale)
    {
        if (!fs::exists(fs::path(KELX_WINE_LOCALES) / locale))
            GTEST_SKIP() << "no locale " << locale << " in " << KELX_WINE_LOCALES
                         << ": scripts/win32 makes it with localedef, from the package locales";
    }
};

// Everyday Japanese names whose second byte in code page 932 is a backslash (表 95 5C,
// 予 97 5C), a bar (ポ 83 7C) or a letter (ア 83 41, ヂ 83 61: not one name) pack,
// list and unpack as themselves; and a typed 予 names the folder 予.
TEST_F(Win32CodePage, JapaneseNamesPackListAndUnpackAsThemselves)
{
    const std::string japanese = "ja_JP.UTF-8";
    needLocale(japanese);
    const std::map<std::string, std::string> files = {
        {"\xE8\xA1\xA8.txt", "\x95\x5C.txt"},          // 表.txt
        {"\xE3\x83\x9D.txt", "\x83\x7C.txt"},          // ポ.txt
        {"\xE3\x82\xA2.txt", "\x83\x41.txt"},          // ア.txt
        {"\xE3\x83\x82.txt", "\x83\x61.txt"},          // ヂ.txt
        {"\xE8\xA1\xA8/\xE4\xBA\x88", "\x95\x5C/\x97\x5C"},  // 表/予
    };
    const fs::path folder = dir_ / "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
    for (const auto& [name, written] : files) {
        fs::create_directories((folder / name).parent_path());
        writeFile(folder / name, written);
    }
    const auto before = snapshot(folder);
    const RunResult packed = runUnder(japanese, {"a", "\xE6\x97\xA5\xE6\x9C\xAC"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::uint64_t records = 0;
    std::set<std::string> stored;
    for (const StoredEntry& entry : entriesOf(readFile(dir_ / "\xE6\x97\xA5\xE6\x9C\xAC.kel"), records))
        stored.insert(entry.path);
    std::set<std::string> expected = {"\x95\x5C"};
    for (const auto& [name, written] : files)
        expected.insert(written);
    EXPECT_EQ(stored, expected);

    const RunResult listed = runUnder(japanese, {"l", "\xE6\x97\xA5\xE6\x9C\xAC"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const std::string listing = "\n" + listed.out;
    // Each name as itself, and those below 表 joined with "/", as every listing is.
    for (const char* line : {"\n6\t\x95\x5C.txt\r\n", "\n6\t\x83\x7C.txt\r\n", "\n6\t\x83\x41.txt\r\n",
                             "\n6\t\x83\x61.txt\r\n", "\n-\t\x95\x5C/\r\n", "\n5\t\x95\x5C/\x97\x5C\r\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listed.out;

    // A lead byte that starts no character (81 before 01) is escaped: written as it
    // is, the "\\" of the escape after it would be its trail, and the line would not
    // read back.
    writeFile(dir_ / "lone.kel", ContainerBuilder(2).file("\x81\x01x", {1}).end().bytes());
    const RunResult lone = runUnder(japanese, {"l", "lone"});
    EXPECT_EQ(lone.status, 0) << lone.err;
    EXPECT_EQ(lone.out, "1\t\\201\\001x\r\n");

    fs::rename(folder, dir_ / "packed");
    const RunResult unpacked = runUnder(japanese, {"x", "\xE6\x97\xA5\xE6\x9C\xAC"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(snapshot(folder), before);

    // A folder whose name ends in 5C, and an entry after it: the walk goes back to
    // the folder around it, not to the lead byte before the 5C.
    fs::remove_all(folder);
    writeFile(dir_ / "\xE6\x97\xA5\xE6\x9C\xAC.kel",
              ContainerBuilder().folder("\x95\x5C").file("a", {1}).end().file("\x83\x7C.txt", {2}).end().bytes());
    const RunResult nested = runUnder(japanese, {"x", "\xE6\x97\xA5\xE6\x9C\xAC"});
    ASSERT_EQ(nested.status, 0) << nested.err;
    EXPECT_EQ(snapshot(folder), (std::map<std::string, Bytes>{
                                    {"\xE8\xA1\xA8", {'/'}}, {"\xE8\xA1\xA8/a", {1}}, {"\xE3\x83\x9D.txt", {2}}}));

    // 予 as typed: its 5C is no separator, so it names the folder 予 and 予.kel.
    const fs::path typed = dir_ / "\xE4\xBA\x88";
    fs::create_directories(typed);
    writeFile(typed / "f", "typed");
    const RunResult named = runUnder(japanese, {"a", "\xE4\xBA\x88"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.err.find("[.\\\x97\x5C]\r\n\".\\\x97\x5C\\f\"\r\n"), std::string::npos) << named.err;
    EXPECT_EQ(readFile(dir_ / "\xE4\xBA\x88.kel"), ContainerBuilder(2).file("f", {'t', 'y', 'p', 'e', 'd'}).end().bytes());

    // An icon.sys naming ア.ico names it alone, and one naming ヂ.ico (83 61) that
    // one: the 41 and 61 are no letters to fold, so whichever of the two Windows
    // lists last, the header points at the one named.
    const fs::path icons = dir_ / "icons";
    fs::create_directories(icons);
    writeFile(icons / "\xE3\x82\xA2.ico", "A");  // ア
    writeFile(icons / "\xE3\x83\x82.ico", "a");  // ヂ
    for (const std::string_view iconName : {"\x83\x41.ico", "\x83\x61.ico"}) {
        SCOPED_TRACE(std::string(iconName));
        Bytes iconSys(iconSysSize, 0);
        std::copy(iconName.begin(), iconName.end(), iconSys.begin() + iconNameOffset);
        writeFile(icons / "icon.sys", iconSys);
        const RunResult iconPacked = runUnder(japanese, {"a", "icons"});
        ASSERT_EQ(iconPacked.status, 0) << iconPacked.err;
        const Bytes iconContainer = readFile(dir_ / "icons.kel");
        const ArchiveHeader header =
            decodeHeader(std::span<const std::uint8_t, headerSize>(iconContainer.data(), headerSize));
        ASSERT_LT(header.iconOffset, iconContainer.size());
        EXPECT_EQ(iconContainer[header.iconOffset], static_cast<std::uint8_t>(iconName[1] == '\x41' ? 'A' : 'a'));
    }
}

// É.txt and é.txt (1252: C9, E9) are one name on Windows, as Save.dat and save.DAT
// are: "x" refuses the second as a repeat, naming it, and keeps the first's contents;
// "a" of a folder (case-sensitive here) holding both refuses whichever it meets second.
TEST_F(Win32CodePage, AccentedCaseTwinsAreOneName)
{
    const struct {
        std::string first;   // in code page 1252
        std::string second;
        std::string onDisk[2];  // UTF-8
    } twins[] = {{"Save.dat", "save.DAT", {"Save.dat", "save.DAT"}},
                 {"\xC9.txt", "\xE9.txt", {"\xC3\x89.txt", "\xC3\xA9.txt"}}};
    for (const auto& twin : twins) {
        SCOPED_TRACE(twin.onDisk[1]);
        fs::remove_all(dir_ / "save");
        writeFile(dir_ / "save.kel", ContainerBuilder().file(twin.first, {1}).file(twin.second, {2}).end().bytes());
        const RunResult extracted = runUnder("C.UTF-8", {"x", "save"});
        EXPECT_EQ(extracted.status, statusFor(corrupted));
        EXPECT_TRUE(extracted.err.ends_with("\r\n\r\n[.\\save]\r\n\".\\save\\" + twin.first +
                                            "\"\r\nkel-x: save.kel: record at offset 81: \"" + twin.second +
                                            "\" repeats an earlier name in this folder\r\nerror: file corrupted\r\n"))
            << extracted.err;
        EXPECT_EQ(snapshot(dir_ / "save"), (std::map<std::string, Bytes>{{twin.onDisk[0], {1}}}));

        fs::remove_all(dir_ / "save");
        fs::create_directories(dir_ / "save");
        writeFile(dir_ / "save" / twin.onDisk[0], "1");
        writeFile(dir_ / "save" / twin.onDisk[1], "2");
        fs::remove(dir_ / "save.kel");
        const RunResult packed = runUnder("C.UTF-8", {"a", "save"});
        EXPECT_EQ(packed.status, statusFor(badName));
        EXPECT_NE(packed.err.find(": differs from an earlier name in this folder only in case, which Windows takes as "
                                  "one name\r\nerror: unsupported file name\r\n"),
                  std::string::npos)
            << packed.err;
        EXPECT_FALSE(fs::exists(dir_ / "save.kel"));
    }
}

// Another program has a file open and lets no one else use it: packing it, or
// extracting over it, says which file and why, on one thread as on two.
TEST_F(Win32, AFileHeldOpenElsewhereIsNamedWithTheReason)
{
    const fs::path holder = fs::path(KELX_WIN32_PROGRAM).parent_path() / "hold-open.exe";
    for (const char* command : {"a", "x"}) {
        for (unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(std::string(command) + " on " + std::to_string(threads) + " threads");
            fs::remove_all(dir_ / "game");
            fs::create_directories(dir_ / "game");
            writeFile(dir_ / "game/a.txt", "held");
            writeFile(dir_ / "game/b.txt", "free");
            writeFile(dir_ / "game.kel", ContainerBuilder().file("a.txt", {'n'}).file("b.txt", {'n'}).end().bytes());
            fs::remove(dir_ / "ready");
            fs::remove(dir_ / "release");
            Started held(dir_.path(), {KELX_WINE, holder.string(), "game\\a.txt", "ready", "release"});
            for (int tries = 0; tries < 600 && !fs::exists(dir_ / "ready"); ++tries)
                ::usleep(50000);
            ASSERT_TRUE(fs::exists(dir_ / "ready"));
            RunOptions options;
            options.threads = threads;
            const RunResult result =
                runCommand(dir_.path(), {KELX_WINE, KELX_WIN32_PROGRAM, command, "game"}, options);
            writeFile(dir_ / "release", "");
            held.wait();
            EXPECT_EQ(result.status, statusFor(*command == 'a' ? readFailed : writeFailed));
            EXPECT_NE(result.err.find(crlf("kel-x: .\\game\\a.txt: another program has the file open, and lets no "
                                           "one else use it\nerror: ")),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(readFile(dir_ / "game/a.txt"), (Bytes{'h', 'e', 'l', 'd'}));
        }
    }
}

// A path past the 260 characters of the old limit packs, lists and extracts, whatever
// the depth of the folder the program runs in.
TEST_F(Win32, PathsPastTheOldLimitWork)
{
    fs::path deep = dir_ / "save";
    std::string below;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "folder-with-a-rather-long-name-" + std::to_string(i);
        deep /= name;
        below += name + "/";
    }
    ASSERT_GT(below.size(), 300u);
    fs::create_directories(deep);
    writeFile(deep / "file.txt", "deep");
    const auto before = snapshot(dir_ / "save");
    ASSERT_EQ(run({"a", "save"}).status, 0);
    const RunResult listed = run({"l", "save"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("4\t" + below + "file.txt\r\n"), std::string::npos) << listed.out;
    fs::remove_all(dir_ / "save");
    const RunResult extracted = run({"x", "save"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(snapshot(dir_ / "save"), before);
}

TEST_F(Win32, ExtractionNeverWritesThroughAHardLink)
{
    writeFile(dir_ / "outside", "precious");
    fs::create_directories(dir_ / "save");
    fs::create_hard_link(dir_ / "outside", dir_ / "save/a");
    writeFile(dir_ / "save.kel", ContainerBuilder().file("a", {'n', 'e', 'w'}).end().bytes());
    const RunResult result = run({"x", "save"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir_ / "save/a"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(readFile(dir_ / "outside"), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
}

// A long name is packed under its 8.3 alias; unpacked where the long-named file or
// folder still stands, that alias would reach it. It is left as it is, and the entry
// fails, naming it. The alias is the one wine gave, as the packer stored it.
TEST_F(Win32, AnAliasNeverReachesTheLongNamedEntry)
{
    struct Case {
        const char* label;
        bool folder;
        const char* longName;
        ResultCode code;
        const char* entryLine;  // its progress line, around the path
        const char* closing;
    };
    const Case cases[] = {
        {"file", false, "Quarterly report for the board of directors 2025.docx", writeFailed, "\"%\"",
         "couldnt write file"},
        {"folder", true, "Minutes of the meetings of the board of directors 2025", folderFailed, "[%]",
         "couldnt create directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_ / "save");
        const fs::path edited = c.folder ? dir_ / "save" / c.longName / "f" : dir_ / "save" / c.longName;
        fs::create_directories(edited.parent_path());
        writeFile(edited, "as packed");
        ASSERT_EQ(run({"a", "save"}).status, 0);
        std::uint64_t records = 0;
        const auto entries = entriesOf(readFile(dir_ / "save.kel"), records);
        ASSERT_FALSE(entries.empty());
        const std::string alias = entries[0].path;
        ASSERT_NE(alias, c.longName);

        const std::string_view since = "edited since";
        writeFile(edited, since);
        const RunResult result = run({"x", "save"});
        EXPECT_EQ(result.status, statusFor(c.code));
        std::string line = c.entryLine;
        line.replace(line.find('%'), 1, ".\\save\\" + alias);
        EXPECT_TRUE(result.err.ends_with(crlf(line + "\nkel-x: .\\save\\" + alias + ": the short name of \"" +
                                              c.longName + "\", which is left as it is\nerror: " + c.closing + "\n")))
            << result.err;
        EXPECT_EQ(readFile(edited), Bytes(since.begin(), since.end()));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "save"), fs::directory_iterator()), 1);
    }
    // A name that differs from the one standing there only in case is that name.
    fs::remove_all(dir_ / "save");
    fs::create_directories(dir_ / "save/Notes");
    writeFile(dir_ / "save/Notes/Save.dat", Bytes{1});
    writeFile(dir_ / "save.kel", ContainerBuilder().folder("NOTES").file("SAVE.DAT", {2}).end().end().bytes());
    const RunResult replaced = run({"x", "save"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(readFile(dir_ / "save/Notes/Save.dat"), Bytes{2});
}

// The container being written, shared with no one, still shows itself to the walk
// that meets it in the folder it packs, and is left out; so is the one it replaces.
TEST_F(Win32, TheContainerIsNeverPackedIntoItself)
{
    fs::create_directories(dir_ / "save");
    writeFile(dir_ / "save/f", Bytes{1});
    for (int round = 0; round < 2; ++round) {
        const RunResult result = run({"a", "save\\.kel"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readFile(dir_ / "save/.kel"), ContainerBuilder(2).file("f", {1}).end().bytes());
    }
}

// A failure says what and why in a line of its own, with CR LF; a quote that a
// backslash kept in a command prompt gets a hint.
TEST_F(Win32, FailuresSayWhatAndWhy)
{
    // The system's words, as FormatMessageA gives them, without their line end.
    const RunResult missing = run({"x", "nothere"});
    EXPECT_NE(missing.err.find(crlf("extract files...\n\nkel-x: nothere.kel: ")), std::string::npos) << missing.err;
    EXPECT_TRUE(missing.err.ends_with(crlf("\nerror: couldnt read file\n"))) << missing.err;
    EXPECT_EQ(missing.err.find("\r\n\r\nerror"), std::string::npos) << missing.err;
    const RunResult quoted = run({"a", "My Trees\\zoneinfo\""});
    EXPECT_EQ(quoted.status, statusFor(writeFailed));
    EXPECT_TRUE(quoted.err.ends_with("; the argument ends in a quote: leave out the backslash before the closing "
                                     "quote\r\nerror: couldnt write file\r\n"))
        << quoted.err;
}

}  // namespace
}  // namespace kelx
