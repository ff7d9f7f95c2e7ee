/*
 * delay_proxy (tests/delay_proxy.cpp) in front of a loopback server: its control port and its
 * passive range, on a loopback address of this process's own so that several test programs
 * can run at once. The client always sends its data connections to the control connection's
 * peer, so a session through the front address crosses the proxy on every connection.
 */
#ifndef KXFTPC_PROXY_ENV_H
#define KXFTPC_PROXY_ENV_H

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct delay_proxy {
    pid_t pid = -1;
    std::string front;   /* the address to connect to */

    /* Starts it for ctrl_port and the range pasv ("LO-HI") with the proxy's options (such as
     * {"--rtt", "150"}); false when it did not come up. */
    bool start(int ctrl_port, const std::string &pasv, const std::vector<std::string> &opts)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            int n = (int)getpid() * 13 + attempt * 37 + 101;
            front = "127.0." + std::to_string(1 + n / 250 % 250) + "." +
                    std::to_string(2 + n % 250);
            if (launch(ctrl_port, pasv, opts)) return true;
        }
        return false;
    }

    ~delay_proxy()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

  private:
    bool launch(int ctrl_port, const std::string &pasv, const std::vector<std::string> &opts)
    {
        std::vector<std::string> args = {DELAY_PROXY, "--front", front};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(std::to_string(ctrl_port));
        if (!pasv.empty()) args.push_back(pasv);
        int out[2];
        if (pipe(out)) return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string said;
        char c;
        while (said.find("ready") == std::string::npos && read(out[0], &c, 1) == 1) said += c;
        close(out[0]);
        if (said.find("ready") != std::string::npos) return true;
        waitpid(pid, nullptr, 0);
        pid = -1;
        return false;
    }
};

#endif
