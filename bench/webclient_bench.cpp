// The outbound HTTP client against a local application server
// (tests/mgmt/http_peer.py), beside curl fetching the same URL the same
// number of times, one connection per request, in the same run: requests
// per second and CPU time per request of each. The server is the same for
// both, so its own cost shows on both sides.
// Usage: webclient_bench <http_peer.py> <requests> [<cert> <key> <ca file name>]
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "db/config.h"
#include "foundation/locks.h"
#include "foundation/mutex.h"
#include "mgmt/webclient.h"
#include "tests/support/bus_peer.h"
#include "tests/support/http_peer.h"

namespace {

std::atomic<int> finished {0};
std::atomic<int> good {0};
std::mutex finished_mutex;
std::condition_variable finished_changed;
clockid_t client_clock;

void count(str const&, str const&, str const&, int status, str const&, str const&)
{
    if (status == 200)
        good++;
    std::lock_guard<std::mutex> l(finished_mutex);
    finished++;
    finished_changed.notify_all();
}

double client_cpu_seconds()
{
    timespec t {};
    clock_gettime(client_clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Until the callbacks counted up to n, or five minutes.
void wait_finished(int n)
{
    std::unique_lock<std::mutex> l(finished_mutex);
    finished_changed.wait_for(l, std::chrono::minutes(5), [&] { return finished.load() >= n; });
}

double cpu_seconds(int who)
{
    rusage u {};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void run(char const* label, std::string const& url, int n, char const* curl_extra)
{
    // The client: all requests queued at once, served one after another.
    finished = 0;
    good = 0;
    double const cpu0 = cpu_seconds(RUSAGE_SELF);
    double const thread0 = client_cpu_seconds();
    double const t0 = now_seconds();
    // The client's queue holds 1000 at most: a few hundred wait at a time.
    for (int queued = 0; queued < n;) {
        if (queued - finished.load() >= 500) {
            wait_finished(queued - 250);
            continue;
        }
        mutex_lock hold(ctrl_run_mutex);
        http_client_request(str(), str(url.c_str()), count);
        queued++;
    }
    wait_finished(n);
    double const wall = now_seconds() - t0;
    double const cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    double const thread_cpu = client_cpu_seconds() - thread0;

    // curl: the same URL n times in one process, a new connection each.
    std::string const config = "/tmp/webclient_bench_curl.txt";
    FILE* f = fopen(config.c_str(), "w");
    for (int i = 0; i < n; i++)
        fprintf(f, "url = \"%s\"\noutput = \"/dev/null\"\n", url.c_str());
    fclose(f);
    std::string const command = std::string("curl -s -H 'Connection: close' ") + curl_extra + " -K " + config
        + " -w '%{http_code}\\n' | grep -c '^200$'";
    double const ccpu0 = cpu_seconds(RUSAGE_CHILDREN);
    double const c0 = now_seconds();
    FILE* p = popen(command.c_str(), "r");
    int curl_good = 0;
    if (p) {
        if (fscanf(p, "%d", &curl_good) != 1)
            curl_good = 0;
        pclose(p);
    }
    double const cwall = now_seconds() - c0;
    double const ccpu = cpu_seconds(RUSAGE_CHILDREN) - ccpu0;
    unlink(config.c_str());

    printf("%-6s client: %d/%d answered 200, %8.0f requests/s, %7.1f us CPU per request (%.1f us of it on the "
           "web-client thread)\n",
        label, good.load(), n, n / wall, cpu / n * 1e6, thread_cpu / n * 1e6);
    printf("%-6s curl:   %d/%d answered 200, %8.0f requests/s, %7.1f us CPU per request (curl and the shell)\n",
        label, curl_good, n, n / cwall, ccpu / n * 1e6);
    printf("%-6s client/curl rate: %.2f\n", label, (n / wall) / (n / cwall));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: webclient_bench <http_peer.py> <requests> [<cert> <key> <ca file name>]\n");
        return 2;
    }
    int const n = atoi(argv[2]);
    if (single_thread_mode)
        single_thread_mode = false;
    test_support::bus_timer_threads timers;
    std::thread client(run_web_client);
    pthread_getcpuclockid(client.native_handle(), &client_clock);
    client.detach();
    ctrl_write_setting(ctrl_settings::web_client_delay, str("10"));

    {
        test_support::http_peer peer(argv[1], "/dev/null");
        if (peer.port <= 0) {
            fprintf(stderr, "the server did not start\n");
            return 1;
        }
        run("http", "http://" + peer.address() + "/echo", n, "");
    }
    if (argc >= 6) {
        test_support::http_peer peer(argv[1], "/dev/null", argv[3], argv[4]);
        if (peer.port <= 0) {
            fprintf(stderr, "the TLS server did not start\n");
            return 1;
        }
        ctrl_write_setting(ctrl_settings::web_client_authorities, str(argv[5]));
        run("https", "https://" + peer.address() + "/echo", n / 4, (std::string("--cacert ") + argv[5]).c_str());
    }
    return 0;
}
