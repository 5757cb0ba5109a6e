/*
 * Exercises Pipe, which owns a read descriptor and a write descriptor. Written data comes out of
 * read, closing the write end gives end of stream, each end can close on its own, and swap
 * exchanges descriptors. A null buffer or zero size returns 0 even on a closed pipe. A real buffer
 * on a closed end asserts, and a kernel failure throws SystemException.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "core/exception/exception.h"
#include "core/system/pipe.h"

using kel::util::Pipe;

TEST(PipeTest, ShortReadThenEndOfStream) {
    Pipe pipe;
    EXPECT_TRUE(pipe.is_pipe_read_opened());
    EXPECT_TRUE(pipe.is_pipe_write_opened());
    EXPECT_EQ(pipe.write("hello", 5), 5u);
    char buffer[100];
    // read returns as soon as some data is there, 5 of 100 bytes here, instead of waiting to fill
    // the buffer.
    EXPECT_EQ(pipe.read(buffer, sizeof(buffer)), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    pipe.close_write();
    // With the write end closed and the pipe empty, read gives 0.
    EXPECT_EQ(pipe.read(buffer, sizeof(buffer)), 0u);
}

TEST(PipeTest, NullBufferOrZeroSizeReturnsZeroEvenWhenClosed) {
    Pipe pipe;
    char buffer[4];
    EXPECT_EQ(pipe.read(nullptr, 4), 0u);
    EXPECT_EQ(pipe.read(buffer, 0), 0u);
    EXPECT_EQ(pipe.write(nullptr, 4), 0u);
    EXPECT_EQ(pipe.write(buffer, 0), 0u);
    // Even after close, the null and zero cases return 0 instead of asserting.
    pipe.close();
    EXPECT_EQ(pipe.read(nullptr, 4), 0u);
    EXPECT_EQ(pipe.read(buffer, 0), 0u);
    EXPECT_EQ(pipe.write(nullptr, 4), 0u);
    EXPECT_EQ(pipe.write(buffer, 0), 0u);
}

TEST(PipeTest, EndsCloseOneByOne) {
    Pipe pipe;
    pipe.close_read();
    // A closed end reads as -1, and is_pipe_opened stays true while either end is open.
    EXPECT_EQ(pipe.reader(), -1);
    EXPECT_FALSE(pipe.is_pipe_read_opened());
    EXPECT_TRUE(pipe.is_pipe_opened());
    // close() now closes only the write end.
    pipe.close();
    EXPECT_EQ(pipe.writer(), -1);
    EXPECT_FALSE(pipe.is_pipe_opened());
}

TEST(PipeTest, ReadAllTextAfterWriterClosed) {
    Pipe pipe;
    pipe.write(std::string("line one\nline two\n"));
    pipe.close_write();
    // read_all_text reads until end of stream, so the write end must be closed first, or the call
    // would block.
    EXPECT_EQ(pipe.read_all_text(), "line one\nline two\n");
}

TEST(PipeTest, SwapExchangesDescriptors) {
    Pipe first;
    Pipe second;
    const int reader = first.reader();
    first.write("abc", 3);
    // The bytes stay in the kernel pipe, so they follow its read descriptor into second.
    swap(first, second);
    EXPECT_EQ(second.reader(), reader);
    char buffer[8];
    EXPECT_EQ(second.read(buffer, sizeof(buffer)), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(PipeTest, WriteWithoutReaderFails) {
    Pipe pipe;
    pipe.close_read();
    // SIGPIPE would end the test process before write(2) could fail.
    signal(SIGPIPE, SIG_IGN);
    try {
        pipe.write("x", 1);
        FAIL() << "no exception";
    } catch (const kel::util::SystemException& e) {
        EXPECT_EQ(e.message(), "Cannot write into the pipe!");
        EXPECT_EQ(e.system_error(), EPIPE);
    }
}

TEST(PipeDeathTest, ClosedEndsAreMisuse) {
    EXPECT_DEATH(
        {
            Pipe pipe;
            pipe.close_read();
            char c;
            pipe.read(&c, 1);
        },
        "Pipe is not opened for reading!");
    EXPECT_DEATH(
        {
            Pipe pipe;
            pipe.close_write();
            pipe.write("x", 1);
        },
        "Pipe is not opened for writing!");
    // Closing the same end twice is misuse as well.
    EXPECT_DEATH(
        {
            Pipe pipe;
            pipe.close_read();
            pipe.close_read();
        },
        "Pipe is not opened for reading!");
}
