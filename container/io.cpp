#include "container/io.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kelx {

bool CopyBuffer::obtain(std::span<std::uint8_t> lent)
{
    if (!lent.empty() && lent.size() % copyChunk == 0) {
        bytes_ = lent;
        return true;
    }
    data_.reset(new (std::nothrow) std::uint8_t[capacity]);
    if (!data_)
        return false;
    bytes_ = {data_.get(), capacity};
    return true;
}

std::size_t ContainerReader::readSourceAt(std::uint64_t offset, void* data, std::size_t size) const
{
    return input_ ? input_->readAt(offset, data, size) : fs_->readAt(file_, offset, data, size);
}

std::size_t ContainerReader::readNext(void* data, std::size_t size)
{
    return input_ ? input_->readSome(data, size) : fs_->readSome(file_, data, size);
}

bool ContainerReader::lengthNow(std::uint64_t& size) const
{
    if (input_) {
        size = input_->length();
        return true;
    }
    FileInfo info;
    if (!fs_->describe(file_, info))
        return false;
    size = info.size;
    return true;
}

std::size_t ContainerReader::fill(std::size_t want)
{
    want = std::min(want, step_);
    if (end_ - begin_ >= want || inMemory())
        return std::min(want, end_ - begin_);
    if (begin_ != 0) {
        keepConsumed();
        std::memmove(store_, store_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = kept_ = 0;
    }
    if (positional_) {
        const std::uint64_t at = consumed_ + end_;
        const std::size_t asked = capacity_ - end_;
        const std::size_t got = readSourceAt(at, store_ + end_, asked);
        end_ += got;
        // Short of the length the container had: a read that failed, unless the
        // container shrank meanwhile and now ends there, which is a cut container.
        if (got < asked && at + got < size_) {
            std::uint64_t now = 0;
            if (lengthNow(now) && now <= at + got)
                size_ = now;
            else
                readError_ = true;
        }
        return std::min(want, end_);
    }
    // Each read takes what is there: a pipe whose writer stays open yields what it
    // has sent, and the walk goes on as soon as the bytes it needs have come. The
    // first read asks for no more than the header.
    const std::size_t room = consumed_ == 0 ? want : capacity_;
    while (end_ < want && !refused_) {
        // A pipe's writer may pause: the walk's caller hears of the wait. The caller's
        // own read waits as long as it likes.
        while (waits_ && !input_ && !fs_->awaitBytes(file_, CopyObserver::waitTick))
            waits_->waiting();
        const std::size_t got = readNext(store_ + end_, room - end_);
        if (got == 0) {
            // The caller's read tells a failure from the end; a pipe's, which the
            // walk meets as a container cut short, does not.
            readError_ = input_ && !input_->failure().empty();
            break;
        }
        end_ += got;
    }
    return std::min(want, end_);
}

void ContainerReader::consume(std::size_t n)
{
    begin_ += n;
    consumed_ += n;
    if (begin_ == end_ && !inMemory()) {
        keepConsumed();
        begin_ = end_ = kept_ = 0;
    }
}

void ContainerReader::keepConsumed()
{
    if (!keeper_ || refused_ || kept_ == begin_)
        return;
    refused_ = !keeper_->keep({store_ + kept_, begin_ - kept_});
    kept_ = begin_;
}

bool ContainerReader::readExact(std::span<std::uint8_t> out)
{
    if (fill(out.size()) < out.size())
        return false;
    std::memcpy(out.data(), data_ + begin_, out.size());
    consume(out.size());
    return true;
}

ResultCode ContainerReader::copyInKernel(File& to, std::uint64_t size, CopyObserver* observer, bool& refused)
{
    // What the container holds of the contents decides what is copied: all of them,
    // or, where it is cut short, the whole chunks before the cut.
    FileInfo info;
    if (consumed_ + size > size_ && fs_->describe(file_, info))
        size_ = info.size;
    const std::uint64_t present = std::min(size, size_ - std::min(size_, consumed_));
    const std::uint64_t want = present == size ? size : present - present % copyChunk;
    std::uint64_t done = 0;
    while (done < want) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, kernelCopyStep));
        const FileSystem::CopyOutcome copied = fs_->copyRange(file_, consumed_ + done, to.handle(), step);
        if (copied.refused && done == 0) {
            refused = true;
            return ok;
        }
        done += copied.moved;
        if (copied.moved < step || copied.refused) {
            // The container shrank under the copy, or the file refused bytes: which
            // tells the length the container has now. Either way the file keeps whole
            // chunks only.
            const bool shrank = fs_->describe(file_, info) && info.size < consumed_ + want;
            consumed_ += done;
            begin_ = end_ = 0;
            if (!shrank)
                return writeFailed;
            return to.fileSystem().truncate(to.handle(), done - done % copyChunk) ? readFailed : writeFailed;
        }
        if (observer)
            observer->copied(done, size, consumed_ + done);
    }
    // The buffer held bytes of these contents at most; they were copied anew.
    consumed_ += want;
    begin_ = end_ = 0;
    if (want < size) {
        consumed_ = std::max(consumed_, size_);
        return readFailed;
    }
    return ok;
}

ResultCode ContainerReader::copyTo(File& to, std::uint64_t size, CopyObserver* observer)
{
    // The file is written from its start: the container's offset must begin a page.
    if (positional_ && !input_ && size >= kernelCopyFrom && consumed_ % kernelCopyPage == 0) {
        bool refused = false;
        const ResultCode copied = copyInKernel(to, size, observer, refused);
        if (!refused)
            return copied;
    }
    // Every step but the last moves a whole buffer, a multiple of the chunk size, so
    // each step starts on a chunk boundary of the file.
    const std::uint64_t total = size;
    while (size > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, step_));
        std::size_t have = fill(want);
        if (have < want) {
            std::size_t whole = have - have % copyChunk;
            if (!to.write(data_ + begin_, whole))
                return writeFailed;
            consume(have);
            return readFailed;
        }
        if (!to.write(data_ + begin_, want))
            return writeFailed;
        consume(want);
        size -= want;
        if (observer)
            observer->copied(total - size, total, consumed_);
    }
    return ok;
}

bool ContainerReader::readAt(std::uint64_t offset, void* data, std::size_t size) const
{
    if (positional_)
        return readSourceAt(offset, data, size) == size;
    if (offset > capacity_ || size > capacity_ - offset)
        return false;
    std::memcpy(data, data_ + offset, size);
    return true;
}

std::uint64_t ContainerReader::length() const
{
    if (!positional_)
        return inMemory() ? capacity_ : consumed_ + (end_ - begin_);
    std::uint64_t now = 0;
    return lengthNow(now) ? now : size_;
}

bool ContainerReader::holds(std::uint64_t size)
{
    if (!positional_)
        return inMemory() && size <= end_ - begin_;
    std::uint64_t now = 0;
    if (consumed_ + size > size_ && lengthNow(now))
        size_ = now;
    return consumed_ + size <= size_;
}

bool ContainerReader::skip(std::uint64_t size)
{
    if (positional_ && size > end_ - begin_) {
        // Past what is buffered: the length says whether the bytes are there. A file
        // that grew since it was last seen is seen again first.
        const std::uint64_t target = consumed_ + size;
        std::uint64_t now = 0;
        if (target > size_ && lengthNow(now))
            size_ = now;
        consumed_ = std::min(target, std::max(size_, consumed_ + (end_ - begin_)));
        begin_ = end_ = 0;
        return target <= size_;
    }
    while (size > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, step_));
        std::size_t have = fill(want);
        consume(have);
        if (have < want)
            return false;
        size -= want;
    }
    return true;
}

bool ContainerWriter::write(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return true;  // an empty file read ahead holds no bytes at all, not even a place
    if (buffer_.size() - used_ < bytes.size() && !flush())
        return false;
    if (bytes.size() > buffer_.size()) {
        if (!sink_.write(bytes.data(), bytes.size()))
            return false;
        flushed_ += bytes.size();
        return true;
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
}

ResultCode ContainerWriter::copyInKernel(File& from, std::uint64_t size, CopyObserver* observer, bool& refused)
{
    // The container's position must be where its bytes end, so what is buffered goes
    // first.
    if (!flush())
        return writeFailed;
    FileSystem& fs = from.fileSystem();
    std::uint64_t done = 0;
    while (done < size) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kernelCopyStep));
        const FileSystem::CopyOutcome copied = sink_.copyFrom(from, step);
        if (copied.refused && done == 0) {
            refused = true;
            return ok;
        }
        done += copied.moved;
        flushed_ += copied.moved;
        if (copied.moved < step || copied.refused) {
            // The file shrank since it was measured, or the container refused bytes.
            FileInfo info;
            const bool shrank = fs.describe(from.handle(), info) && info.size < size;
            return shrank ? readFailed : writeFailed;
        }
        if (observer)
            observer->copied(done, size, position());
    }
    return ok;
}

ResultCode ContainerWriter::copyFrom(File& from, std::uint64_t size, CopyObserver* observer)
{
    // The file system moves the pages: by the kernel's copy where the offsets agree
    // within a page, else through a pipe.
    if (size >= kernelCopyFrom) {
        bool refused = false;
        const ResultCode copied = copyInKernel(from, size, observer, refused);
        if (!refused)
            return copied;
    }
    const std::uint64_t total = size;
    while (size > 0) {
        if (used_ == buffer_.size() && !flush())
            return writeFailed;
        std::size_t room = buffer_.size() - used_;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
        std::size_t got = from.read(buffer_.data() + used_, want);
        used_ += got;
        if (got < want)
            return readFailed;
        size -= want;
        if (observer && used_ == buffer_.size())
            observer->copied(total - size, total, position());
    }
    return ok;
}

bool ContainerWriter::flush()
{
    if (used_ == 0)
        return true;
    bool stored = sink_.write(buffer_.data(), used_);
    flushed_ += used_;
    used_ = 0;
    return stored;
}

}  // namespace kelx
