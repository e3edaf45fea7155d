// The tests' way of signalling a process they started: an ended process is never
// signalled, because its pid reads 0 and kill(0, ...) reaches the whole process group
// (ctest and every test running beside this one).
#include "test_support.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

namespace cvx::test {
namespace {

// The state letter of /proc/<pid>/stat ('T': stopped).
char processState(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray stat = f.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
}

TEST(SignalProcess, AnEndedProcessIsNotSignalledAndItsGroupIsLeftAlone)
{
    QProcess stopped;
    stopped.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(stopped.waitForStarted());
    ASSERT_TRUE(signalProcess(stopped, SIGSTOP));
    ASSERT_TRUE(waitFor([&] { return processState(stopped.processId()) == 'T'; }, 5000));

    QProcess ended;
    ended.start(QStringLiteral("true"));
    ASSERT_TRUE(ended.waitForFinished());
    EXPECT_EQ(ended.processId(), 0);
    EXPECT_FALSE(signalProcess(ended, SIGCONT));
    QProcess neverStarted;
    EXPECT_FALSE(signalProcess(neverStarted, SIGCONT));

    // The stopped neighbour in this group would have been continued by kill(0, SIGCONT).
    EXPECT_EQ(processState(stopped.processId()), 'T');

    ASSERT_TRUE(signalProcess(stopped, SIGKILL));
    EXPECT_TRUE(stopped.waitForFinished());
}

} // namespace
} // namespace cvx::test
