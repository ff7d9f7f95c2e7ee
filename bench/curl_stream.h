/*
 * libcurl reading a file the way kxftpc_read_at does, through the multi interface: one running
 * transfer that a read continues, a short forward seek served by discarding bytes of it, and a
 * new transfer (CURLOPT_RESUME_FROM_LARGE) for anything else. The strongest way libcurl offers
 * for random access, so the peer the media benchmarks compare with.
 */
#ifndef KXFTPC_BENCH_CURL_STREAM_H
#define KXFTPC_BENCH_CURL_STREAM_H

#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace bench {

class curl_stream {
public:
    /* url of the file; opts may set more options on the easy handle (nocwd, a debug hook). */
    explicit curl_stream(const std::string &url, void (*opts)(CURL *, void *) = nullptr,
                         void *arg = nullptr)
    {
        m_ = curl_multi_init();
        e_ = curl_easy_init();
        curl_easy_setopt(e_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, take);
        curl_easy_setopt(e_, CURLOPT_WRITEDATA, this);
        if (opts) opts(e_, arg);
    }
    ~curl_stream()
    {
        stop();
        curl_easy_cleanup(e_);
        curl_multi_cleanup(m_);
    }

    /* Reads len bytes at `at` into out; the bytes got (short at the end of the file), or -1. */
    long read(long long at, size_t len, char *out)
    {
        bool near = active_ && at >= pos_ && at - pos_ <= (long long)(buf_.size() + k_window);
        if (!near) restart(at);
        while ((long long)buf_.size() < at - pos_ + (long long)len && !done_)
            if (pump()) return -1;
        size_t skip = (size_t)std::min<long long>(at - pos_, (long long)buf_.size());
        size_t n = std::min(len, buf_.size() - skip);
        memcpy(out, buf_.data() + skip, n);
        buf_.erase(0, skip + n);
        pos_ = at + (long long)n;
        return (long)n;
    }

private:
    static constexpr long long k_window = 262144;   /* kxftpc's skip window */
    static constexpr size_t k_hold = 1 << 20;      /* pause the transfer beyond this */

    static size_t take(char *p, size_t one, size_t n, void *self)
    {
        curl_stream *s = (curl_stream *)self;
        if (s->buf_.size() >= k_hold) {
            s->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        s->buf_.append(p, one * n);
        return one * n;
    }

    void stop()
    {
        if (active_) curl_multi_remove_handle(m_, e_);
        active_ = false;
    }

    void restart(long long at)
    {
        stop();
        buf_.clear();
        pos_ = at;
        done_ = paused_ = false;
        curl_easy_setopt(e_, CURLOPT_RESUME_FROM_LARGE, (curl_off_t)at);
        curl_multi_add_handle(m_, e_);
        active_ = true;
    }

    /* Drives the transfer once; nonzero when it failed. */
    int pump()
    {
        if (paused_) {
            paused_ = false;
            curl_easy_pause(e_, CURLPAUSE_CONT);
        }
        int running = 0;
        curl_multi_perform(m_, &running);
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(m_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            done_ = true;
            if (msg->data.result != CURLE_OK) {
                fprintf(stderr, "libcurl: %s\n", curl_easy_strerror(msg->data.result));
                return -1;
            }
        }
        if (!done_) curl_multi_poll(m_, nullptr, 0, 1000, nullptr);
        return 0;
    }

    CURLM *m_;
    CURL *e_;
    std::string buf_;        /* bytes from pos_ on, not yet handed out */
    long long pos_ = 0;
    bool active_ = false, done_ = false, paused_ = false;
};

}  // namespace bench

#endif
