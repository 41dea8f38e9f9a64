// Mails per second from the spool to a local aiosmtpd through the e-mail
// thread (one connection per record, as it delivers), next to the same
// mails sent by Python's smtplib to the same server in the same run.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "db/config.h"
#include "db/tables.h"
#include "foundation/mutex.h"
#include "reports/email.h"
#include "tests/support/smtp_sink.h"

namespace {

constexpr int batch = 200;

struct server {
    std::string dir;
    test_support::smtp_sink sink;
    bool ok = false;
    server()
    {
        char d[] = "/tmp/tolmund-email-bench-XXXXXX";
        if (!mkdtemp(d))
            return;
        dir = d;
        if (chdir(dir.c_str()) != 0)
            return;
        single_thread_mode = false;
        config_file = str("pbx.xml");
        init_config();
        init_tables();
        ctrl_write_setting(ctrl_settings::smtp_starttls, str("false"));
        ctrl_write_setting(ctrl_settings::email_smtp, str::sprintf("127.0.0.1:%d", sink.port));
        ok = sink.start(dir);
        if (ok)
            std::thread(run_email_client).detach();
    }
    ~server() { std::filesystem::remove_all(dir); }
};

server& the_server()
{
    static server s;
    return s;
}

std::string const body(2000, 'x');

bool spool_empty()
{
    return get_next_filename().empty();
}

void BM_SpoolToAiosmtpd(benchmark::State& state)
{
    server& s = the_server();
    if (!s.ok) {
        state.SkipWithError("aiosmtpd did not start");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            send_email(0, str("PBX <pbx@example.com>"), str("<admin@example.com>"), str(), str(),
                str::sprintf("Report %d", i), str("text/plain"), str(), str(body.c_str()));
        while (!spool_empty())
            poll(nullptr, 0, 2);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpoolToAiosmtpd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same mails by smtplib, one connection each, timed inside Python.
void BM_PythonSmtplib(benchmark::State& state)
{
    server& s = the_server();
    if (!s.ok) {
        state.SkipWithError("aiosmtpd did not start");
        return;
    }
    std::string const script = "import smtplib,sys,time\n"
                               "from email.message import EmailMessage\n"
                               "port=int(sys.argv[1]); n=int(sys.argv[2]); body='x'*2000\n"
                               "t=time.monotonic()\n"
                               "for i in range(n):\n"
                               "    m=EmailMessage(); m['From']='PBX <pbx@example.com>'; m['To']='admin@example.com'\n"
                               "    m['Subject']='Report %d'%i; m.set_content(body)\n"
                               "    with smtplib.SMTP('127.0.0.1',port) as c: c.send_message(m)\n"
                               "print(time.monotonic()-t)\n";
    std::string const path = s.dir + "/send.py";
    FILE* f = fopen(path.c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    for (auto _ : state) {
        std::string const cmd = "/usr/bin/python3 " + path + " " + std::to_string(s.sink.port) + " " +
            std::to_string(batch);
        FILE* p = popen(cmd.c_str(), "r");
        double seconds = 0;
        if (!p || fscanf(p, "%lf", &seconds) != 1) {
            state.SkipWithError("smtplib run failed");
            if (p)
                pclose(p);
            return;
        }
        pclose(p);
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PythonSmtplib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
