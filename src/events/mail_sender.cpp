/*
 * Mails go through the SmtpClient on one worker thread, started in the constructor. send appends a
 * job under the mutex and wakes the worker, run takes jobs first in first out, and post hands each
 * status report and outcome back through a QObject owned by the creating thread, using a queued
 * call. outstanding_ rises in send and falls only when the outcome runs on that thread.
 */
#include "mail_sender.h"

#include <QMetaObject>

namespace cvx {

MailSender::MailSender(SmtpClient& client) : client_(client), receiver_(std::make_unique<QObject>())
{
    worker_ = std::thread([this] { run(); });
}

MailSender::~MailSender()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        jobs_.clear();
    }
    // Set after the queue is emptied so that client_.send can abandon the mail in progress; the
    // worker then returns without posting that mail's outcome.
    cancel_ = true;
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    // Outcomes already posted are dropped with their receiver.
    receiver_.reset();
}

void MailSender::send(const SmtpSettings& settings, const SmtpMessage& message, StatusHandler onStatus,
                      DoneHandler onDone)
{
    ++outstanding_;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(Job{settings, message, std::move(onStatus), std::move(onDone)});
        // The sender's own timeout replaces whatever the caller's settings held.
        jobs_.back().settings.connectTimeoutMs = serverTimeoutMs_;
        jobs_.back().settings.readTimeoutMs = serverTimeoutMs_;
    }
    wake_.notify_one();
}

void MailSender::post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(receiver_.get(), std::move(fn), Qt::QueuedConnection);
}

void MailSender::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            if (quit_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        auto onStatus = std::make_shared<StatusHandler>(std::move(job.onStatus));
        const SmtpResult result = client_.send(
            job.settings, job.message,
            [this, onStatus](const SmtpStatus& st) {
                post([onStatus, st] {
                    if (*onStatus)
                        (*onStatus)(st);
                });
            },
            &cancel_);
        if (cancel_)
            return;
        post([this, done = std::move(job.onDone), result] {
            --outstanding_;
            if (done)
                done(result);
        });
    }
}

} // namespace cvx
