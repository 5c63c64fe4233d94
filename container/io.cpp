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

std::size_t ContainerReader::fill(std::size_t want)
{
    want = std::min(want, step_);
    if (end_ - begin_ >= want || file_ == noHandle)
        return std::min(want, end_ - begin_);
    if (begin_ != 0) {
        std::memmove(store_, store_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (positional_) {
        end_ += fs_->readAt(file_, consumed_ + end_, store_ + end_, capacity_ - end_);
        return std::min(want, end_);
    }
    // Each read takes what is there: a pipe whose writer stays open yields what it
    // has sent, and the walk goes on as soon as the bytes it needs have come.
    while (end_ < want) {
        const std::size_t got = fs_->readSome(file_, store_ + end_, capacity_ - end_);
        if (got == 0)
            break;
        end_ += got;
    }
    return std::min(want, end_);
}

void ContainerReader::consume(std::size_t n)
{
    begin_ += n;
    consumed_ += n;
    if (begin_ == end_ && file_ != noHandle)
        begin_ = end_ = 0;
}

bool ContainerReader::readExact(std::span<std::uint8_t> out)
{
    if (fill(out.size()) < out.size())
        return false;
    std::memcpy(out.data(), data_ + begin_, out.size());
    consume(out.size());
    return true;
}

ResultCode ContainerReader::copyTo(File& to, std::uint64_t size, CopyObserver* observer)
{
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

bool ContainerReader::skip(std::uint64_t size)
{
    if (positional_ && size > end_ - begin_) {
        // Past what is buffered: the length says whether the bytes are there. A file
        // that grew since it was last seen is seen again first.
        const std::uint64_t target = consumed_ + size;
        FileInfo info;
        if (target > size_ && fs_->describe(file_, info))
            size_ = info.size;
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
    if (buffer_.size() - used_ < bytes.size() && !flush())
        return false;
    if (bytes.size() > buffer_.size()) {
        if (!file_.write(bytes.data(), bytes.size()))
            return false;
        flushed_ += bytes.size();
        return true;
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
}

ResultCode ContainerWriter::copyFrom(File& from, std::uint64_t size, CopyObserver* observer)
{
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
            observer->copied(total - size, total, 0);
    }
    return ok;
}

bool ContainerWriter::flush()
{
    if (used_ == 0)
        return true;
    bool stored = file_.write(buffer_.data(), used_);
    flushed_ += used_;
    used_ = 0;
    return stored;
}

}  // namespace kelx
