/*
 * Makes the files, container bytes and child processes that tests work on, and reads back what a
 * run left. ContainerBuilder's calls append to one byte vector, so the order of calls is the
 * layout of the container. A program run goes through Started: the constructor forks and sends the
 * child's output to files in a scratch folder of its own, and wait() reaps the child and reads
 * those files back. runKelx and startKelx get their command line from kelxCommand, and runCommand
 * is a start and a wait in one. Setup that fails in the parent throws, while in Started's child it
 * shows as exit status 127.
 */
#include "tests/support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container/endian.h"
#include "container/format.h"
#include "container/names.h"

namespace kelx::test {

int exitStatusWithin(std::uint64_t limit, const std::function<int()>& work)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Soft and hard limit are both set. The child leaves by _exit, so the exit handlers and
        // unflushed stdio buffers it inherited from the test do not run a second time. Only the
        // low 8 bits of the result come through.
        const rlimit held{limit, limit};
        ::_exit(::setrlimit(RLIMIT_AS, &held) != 0 ? 2 : work());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's in place, so the string has to be writable and
    // is copied to path_ only afterwards.
    std::string pattern = (fs::temp_directory_path() / "kelx-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Tests make folders unreadable or unwritable; give them back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator opens a folder only when it is next incremented, so rights given here come
        // in time for the descent. Links are passed over because fs::permissions would follow them
        // and change a folder outside the scratch tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void writeFile(const fs::path& path, std::string_view text)
{
    writeFile(path, Bytes(text.begin(), text.end()));
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // The length is taken up front, so this serves regular files, not pipes.
    Bytes bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

Bytes readHead(const fs::path& path, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // A file shorter than `size` makes the read fail part way, but gcount still tells how much
    // arrived. A file that cannot be opened gives no bytes rather than an exception.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

Bytes randomBytes(std::size_t size, std::uint32_t seed)
{
    // The standard fixes this generator's output, so a seed gives the same bytes everywhere.
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t word = static_cast<std::uint32_t>(random());
        // Each word is laid down low byte first, whatever the host's byte order. The second
        // condition cuts the last word: for size 10 the words start at 0, 4 and 8, and the third
        // gives two bytes.
        for (std::size_t k = 0; k < 4 && i + k < size; ++k)
            bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return bytes;
}

Bytes prefix(const Bytes& bytes, std::size_t size)
{
    // `size` must not exceed the length of `bytes`.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

ContainerBuilder::ContainerBuilder(std::uint32_t entryCount, std::uint32_t iconSysOffset,
                                   std::uint32_t iconOffset)
{
    // The fields are taken as given and never brought into line with the records appended later,
    // so a test can make a header that disagrees with its contents.
    ArchiveHeader header;
    header.entryCount = entryCount;
    header.iconSysOffset = iconSysOffset;
    header.iconOffset = iconOffset;
    const HeaderBytes encoded = encodeHeader(header);
    bytes_.assign(encoded.begin(), encoded.end());
}

ContainerBuilder& ContainerBuilder::record(std::string_view name, std::uint32_t size, std::uint32_t flags)
{
    std::uint8_t record[recordSize] = {};
    // A longer name is cut at the field's end, and a shorter one leaves zeros after it. A name
    // that fills the field has no terminating NUL.
    std::copy_n(name.begin(), std::min(name.size(), nameSize), record);
    storeLE32(record + 48, size);
    storeLE32(record + 52, flags);
    bytes_.insert(bytes_.end(), record, record + recordSize);
    return *this;
}

ContainerBuilder& ContainerBuilder::file(std::string_view name, const Bytes& contents)
{
    // The contents follow their record directly, with no padding.
    record(name, static_cast<std::uint32_t>(contents.size()), 0);
    return raw(contents);
}

ContainerBuilder& ContainerBuilder::folder(std::string_view name) { return record(name, 0, folderFlag); }

ContainerBuilder& ContainerBuilder::end() { return record({}, 0, 0); }

ContainerBuilder& ContainerBuilder::raw(const Bytes& bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Bytes ContainerBuilder::nested(int depth)
{
    ContainerBuilder builder;
    for (int i = 0; i < depth; ++i)
        builder.folder("d");
    // One more end than there are folders, since the top level is closed by an end record too:
    // depth 3 gives 3 folder records and 4 ends. The header's entry count stays 0.
    for (int i = 0; i <= depth; ++i)
        builder.end();
    return builder.bytes();
}

Example::Example() : iconSys(iconSysSize, 0), icon(randomBytes(100, 1)), xbin(randomBytes(10, 2))
{
    const std::string_view name = "a.ico";
    // The rest of iconSys is zero, so the name is NUL-terminated.
    std::copy(name.begin(), name.end(), iconSys.begin() + iconNameOffset);
    iconSys[0] = 'P';  // something before the name, so the offset is what is read
}

Bytes Example::container() const
{
    // The count of 6 takes in both end records. The icon.sys contents start after a 24-byte header
    // and a 56-byte record, at 80; those of a.ico start one icon.sys and one record later, at 1100
    // when icon.sys has 964 bytes.
    return ContainerBuilder(6, 80, 1100)
        .file("icon.sys", iconSys)
        .file("a.ico", icon)
        .folder("sub")
        .file("x.bin", xbin)
        .end()
        .end()
        .bytes();
}

void Example::writeTree(const fs::path& folder) const
{
    fs::create_directories(folder / "sub");
    writeFile(folder / "icon.sys", iconSys);
    writeFile(folder / "a.ico", icon);
    writeFile(folder / "sub" / "x.bin", xbin);
}

namespace {

// Unlike readFile, gives an empty string for a file that cannot be opened, such as a capture file
// the child never got to create.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string programPath()
{
    const char* chosen = std::getenv("KELX_BINARY");
    return chosen && *chosen ? chosen : KELX_DEFAULT_BINARY;
}

namespace {

// The program and its arguments as `options` ask: KELX_THREADS set where they name a
// count.
std::vector<std::string> kelxCommand(const std::vector<std::string>& args, const RunOptions& options)
{
    std::vector<std::string> command;
    // Going through env leaves the test's own environment alone. env then becomes the program by
    // exec, so the process id held by Started is still the right one to signal.
    if (options.threads)
        command = {"env", "KELX_THREADS=" + std::to_string(*options.threads)};
    // Started changes folder before the exec, so a relative path here is looked up from the run's
    // `cwd`, not the test's.
    command.push_back(options.program ? options.program->string() : programPath());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace

RunResult runKelx(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options)
{
    return runCommand(cwd, kelxCommand(args, options), options);
}

std::map<std::string, Bytes> snapshot(const fs::path& root)
{
    std::map<std::string, Bytes> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // A link to a folder is noted as a folder but not descended into; a link to a file is read
        // through.
        tree[relative] = entry.is_directory() ? Bytes{'/'} : readFile(entry.path());
    }
    return tree;
}

void writeRandomTree(const fs::path& root, std::uint32_t seed, int entries, std::string_view alphabet,
                     NameRules rules)
{
    std::mt19937 random(seed);  // 32-bit results, so the casts below lose nothing
    fs::create_directories(root);
    std::vector<fs::path> folders = {root};
    const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, 100'000, 1'100'000};
    // Counts attempts: a name that is refused or already there uses up its turn, so the tree can
    // end up with fewer entries.
    for (int i = 0; i < entries; ++i) {
        std::string name;
        const std::size_t length = 1 + random() % nameSize;
        while (name.size() < length) {
            // The random byte runs from 1 to 255, so NUL never comes up. Separators are drawn
            // again, so a given alphabet must hold some other character or this loop would not
            // end.
            const auto c = alphabet.empty() ? static_cast<char>(1 + random() % 255) : alphabet[random() % alphabet.size()];
            if (c != '/' && c != '\\')
                name += c;
        }
        // Folders made earlier in the loop are candidates as well as the root, which is where the
        // nesting comes from; one that is never picked stays empty.
        const fs::path parent = folders[random() % folders.size()];
        if (!nameProblem(name, rules).empty() || fs::exists(parent / name))
            continue;
        if (random() % 4 == 0) {
            fs::create_directory(parent / name);
            folders.push_back(parent / name);
        } else {
            writeFile(parent / name, randomBytes(sizes[random() % std::size(sizes)], static_cast<std::uint32_t>(random())));
        }
    }
}

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so lists can be compared only once sorted.
    std::sort(names.begin(), names.end());
    return names;
}

bool sameContents(const fs::path& a, const fs::path& b)
{
    if (fs::file_size(a) != fs::file_size(b))
        return false;
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::vector<char> p(1 << 20);
    std::vector<char> q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // The last block usually comes up short, which fails the stream and ends the loop, but
        // only after its bytes are compared here. For 2.5 MiB the rounds compare 1, 1 and 0.5 MiB.
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
            return false;
    }
    return true;
}

void writeSparseMarked(const fs::path& path, std::uint64_t size)
{
    writeFile(path, Bytes{});
    fs::resize_file(path, size);
    // Opening for reading as well keeps the length just set; opening for output alone would
    // truncate the file.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    for (std::uint64_t at : {std::uint64_t{0}, (std::uint64_t{1} << 31) + 7, size - 1}) {
        // Drops marks beyond the end. For size 0, `size - 1` wraps to the largest value and is
        // dropped too, so an empty file gets no marks.
        if (at < size) {
            out.seekp(static_cast<std::streamoff>(at));
            // The letter depends on the offset, so marks can be told apart: 'A' at 0, 'N' at 2 GiB
            // + 7.
            out.put(static_cast<char>('A' + at % 23));
        }
    }
}

std::uintmax_t scratchSpace() { return fs::space(fs::temp_directory_path()).available; }

Started::Started(const fs::path& cwd, std::vector<std::string> command, const RunOptions& options)
    : keepOutput_(!options.output)
{
    const fs::path outPath = capture_ / "out";
    const fs::path errPath = capture_ / "err";

    // Pointers into `command`, which must stay unchanged until the exec. They are gathered before
    // the fork because the child of a process with several threads may not safely allocate memory.
    std::vector<char*> argv;
    for (auto& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The files are opened before the change of folder and of user: a relative `output` is
        // found from the test's folder, and the other user needs no access to the capture folder.
        // `output` must already exist, as it is opened without O_CREAT.
        int out = options.output ? ::open(options.output->c_str(), O_WRONLY)
                                 : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int none = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || none < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        ::dup2(none, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Groups go first and the user last, since after setuid the process no longer has the
        // privilege to change its groups.
        if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
                            ::setuid(*options.uid) != 0))
            ::_exit(127);
        const auto limit = [](int resource, std::optional<std::uint64_t> value) {
            // The 0 is only a filler: without a value setrlimit is not called and the inherited
            // limit stands.
            const rlimit set{value.value_or(0), value.value_or(0)};
            if (value && ::setrlimit(resource, &set) != 0)
                ::_exit(127);
        };
        // Limits come last, so that they bind the program and do not get in the way of the opens
        // above.
        limit(RLIMIT_NOFILE, options.descriptors);
        limit(RLIMIT_NPROC, options.processes);
        limit(RLIMIT_AS, options.addressSpace);
        limit(RLIMIT_STACK, options.stack);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (options.killAfterMicroseconds)
        deadline_ = std::chrono::steady_clock::now() + std::chrono::microseconds(*options.killAfterMicroseconds);
}

Started::~Started()
{
    // wait() leaves pid_ at -1, so a child already reaped is not signalled again; its number may
    // by then belong to another process.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Started::signal(int signal)
{
    // The check matters after wait(): kill with -1 would signal every process the user may signal.
    if (pid_ > 0)
        ::kill(pid_, signal);
}

// To be called once, since pid_ no longer names a child afterwards. If it throws, pid_ is kept and
// the destructor still cleans up.
RunResult Started::wait()
{
    int status = 0;
    for (;;) {
        // Without a deadline this blocks until the child ends; with one it polls, about every 200
        // microseconds.
        const pid_t done = ::waitpid(pid_, &status, deadline_ ? WNOHANG : 0);
        if (done == pid_)
            break;
        // An interrupted wait is simply tried again.
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("lost the program under test");
        // A result of 0 comes only with WNOHANG, so deadline_ is set here. A program that has
        // already ended keeps its own status, even when seen after the deadline.
        if (done == 0 && std::chrono::steady_clock::now() >= *deadline_) {
            ::kill(pid_, SIGKILL);
            // With the deadline gone, the next waitpid blocks until the killed child is reaped.
            deadline_.reset();
        } else if (done == 0) {
            ::usleep(200);
        }
    }
    pid_ = -1;
    RunResult result;
    // Death by a signal is reported as a shell does: SIGKILL gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = keepOutput_ ? slurp(capture_ / "out") : std::string();
    result.err = slurp(capture_ / "err");
    return result;
}

RunResult runCommand(const fs::path& cwd, std::vector<std::string> command, const RunOptions& options)
{
    // The temporary lives until the result is made, so its capture folder is removed only after
    // the output has been read.
    return Started(cwd, std::move(command), options).wait();
}

Started startKelx(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options)
{
    return Started(cwd, kelxCommand(args, options), options);
}

std::string_view banner() { return "kel-x, kel file extractor - by the kel-x developers\n"; }

// The working folder belongs to the whole process, so other threads see the change too. previous_
// is stored before the body changes it.
WorkingFolder::WorkingFolder(const fs::path& folder) : previous_(fs::current_path())
{
    fs::current_path(folder);
}

WorkingFolder::~WorkingFolder()
{
    // A destructor must not throw, so a previous folder that has gone is passed over.
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

}  // namespace kelx::test
