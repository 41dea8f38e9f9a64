// The page template engine filling a page of the administration's size: 30
// KB of text with 300 directives (variables escaped three ways, language
// items, regions, marking tags in attributes, a menu bar). Pages per second
// and bytes of template per second; locks live (ctrl_run_mutex held as the
// connection thread holds it, the string lock taken on every buffer
// operation), and with locks off for reference. Then a 2 KB file of the
// web directory fetched through the file store as a static GET fetches it,
// kept as read (1) and read from disk each time (0).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "db/config.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/mutex.h"
#include "runtime/locks.h"
#include "web/dict.h"
#include "web/http.h"

namespace {

std::string make_page()
{
    std::string page = "<html><head><title>{lng title}</title></head><body>\n"
                       "<table><tr>{ssi header1 menu status s.htm domains d.htm settings e.htm}</tr></table>\n";
    std::string const row =
        "<tr><td class=\"name\">{ssi varh name}</td><td><input name=\"n\" value=\"{ssi varv name}\"></td>"
        "<td>{lng greeting}</td><td><input type=\"checkbox\" checked=\"{ssi check mode on}\"></td>"
        "<!-- {ssi start_enabled root} --><td>{ssi var number}</td><!-- {ssi end_enabled root} -->"
        "<td><select><option {ssi sel mode off}>a</option></select></td></tr>\n";
    while (page.size() < 30000)
        page += row;
    return page + "</body></html>\n";
}

struct setup {
    std::string dir;
    str page;
    std::unique_ptr<http_request> request;
    setup()
    {
        char pattern[] = "/tmp/tolmund-template-bench-XXXXXX";
        if (mkdtemp(pattern) && chdir(pattern) == 0)
            dir = pattern;
        init_config();
        init_tables();
        load_lang_dict(str("File\tItem\ten\r\npage.htm\ttitle\tTitle\r\n\tgreeting\tHello & welcome\r\nmenu\tstatus\t"
                           "Status\r\n\tdomains\tDomains\r\n"));
        session& s = sessions[str("bench")];
        s.type = 0;
        s.vars[str("name")] = str("Ann \"<Lee>\" & co");
        s.vars[str("number")] = str("4711");
        s.vars[str("mode")] = str("on");
        s.vars[str("menu")] = str("domains");
        s.vars[str("langsel")] = str("en");
        std::string const text = make_page();
        page = str(text.data(), int(text.size()));
        request = std::make_unique<http_request>(tcp::connection());
        request->session_link = sessions.find(str("bench"));
    }
    ~setup()
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

setup& fixture()
{
    static setup s;
    return s;
}

void BM_fill_page(benchmark::State& state)
{
    setup& f = fixture();
    single_thread_mode = state.range(0) == 0;
    ctrl_run_mutex.lock();
    for (auto _ : state) {
        f.request->status = 200;
        f.request->disable_level = 0;
        f.request->output.clear();
        f.request->filter_file(f.page, str("page.htm"));
        benchmark::DoNotOptimize(f.request->output);
    }
    ctrl_run_mutex.unlock();
    single_thread_mode = false;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * f.page.length());
}
BENCHMARK(BM_fill_page)->Arg(1)->Arg(0);

void BM_disk_file(benchmark::State& state)
{
    fixture();
    std::string const bytes(2048, 'g');
    std::filesystem::create_directories("html/img");
    str(bytes.data(), int(bytes.size())).write_file(str("html/img/bench.gif"));
    int const settle = web_pages::disk_settle_ms;
    // Kept: the file counts as settled at once; read each time: never.
    web_pages::disk_settle_ms = state.range(0) ? 0 : 1 << 30;
    str const name("img/bench.gif");
    ctrl_run_mutex.lock();
    for (auto _ : state) {
        str stamp;
        str const content = web_pages::get_file(name, stamp, 0, 0);
        benchmark::DoNotOptimize(content.length());
    }
    ctrl_run_mutex.unlock();
    web_pages::disk_settle_ms = settle;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_disk_file)->Arg(1)->Arg(0)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
