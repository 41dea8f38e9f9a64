// Reading and writing XML the way the control bus and the configuration file
// do. Each benchmark runs with the string lock live (arg 1, as in the running
// daemon) and in single-thread mode (arg 0, as during start-up).

#include <benchmark/benchmark.h>

#include <string>

#include "foundation/str.h"
#include "foundation/xml_utils.h"

namespace {

struct lock_mode {
    explicit lock_mode(benchmark::State& state) { single_thread_mode = state.range(0) == 0; }
    ~lock_mode() { single_thread_mode = false; }
};

str const soap_message(
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:sns=\"urn:tolmund\">"
    "<env:Body><sns:CallUpdate><CallID>3c2a7b1e9f@192.168.1.20</CallID>"
    "<From>&quot;Alice&quot; &lt;sip:41@example.com&gt;;tag=8a7c</From>"
    "<To>&lt;sip:42@example.com&gt;</To><Method>INVITE</Method><Type>ringing</Type>"
    "<OtherHeader name=\"User-Agent\">desk phone 1.2</OtherHeader><Trunk></Trunk>"
    "<Codec>PCMU</Codec><Privacy>false</Privacy></sns:CallUpdate></env:Body></env:Envelope>\r\n");

// Envelope, body, message, then every field with its decoded text: what a
// handler does for each message it receives.
void BM_xml_read_message(benchmark::State& state)
{
    lock_mode mode(state);
    for (auto _ : state) {
        xml_tree const root(soap_message, true);
        str envelope = root.get_body();
        xml_tree const body(xml_tree::get_segment(envelope), false);
        str messages = body.get_body();
        xml_tree const message(xml_tree::get_segment(messages), false);
        str fields = message.get_body();
        int n = 0;
        while (!fields.empty()) {
            xml_tree const field(xml_tree::get_segment(fields), false);
            str const value = field.get_content();
            n += value.length();
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_xml_read_message)->Arg(1)->Arg(0);

// The configuration file: 237 settings, written and read back.
str const config_text = [] {
    xml_tree root(false);
    root.set_name("pbx-config");
    for (int i = 0; i < 237; i++)
        root.add_tree(xml_tree(str::sprintf("setting_%d", str::arg_int(i)),
            i % 7 == 0 ? str() : str::sprintf("value <%d> & more", str::arg_int(i))));
    return root.serialize(true);
}();

void BM_xml_write_config(benchmark::State& state)
{
    lock_mode mode(state);
    str names[237], values[237];
    for (int i = 0; i < 237; i++) {
        names[i] = str::sprintf("setting_%d", str::arg_int(i));
        values[i] = i % 7 == 0 ? str() : str::sprintf("value <%d> & more", str::arg_int(i));
    }
    for (auto _ : state) {
        xml_tree root(false);
        root.set_name("pbx-config");
        for (int i = 0; i < 237; i++)
            root.add_tree(xml_tree(names[i], values[i]));
        str const out = root.serialize(true);
        benchmark::DoNotOptimize(out.length());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * config_text.length());
}
BENCHMARK(BM_xml_write_config)->Arg(1)->Arg(0);

void BM_xml_read_config(benchmark::State& state)
{
    lock_mode mode(state);
    for (auto _ : state) {
        xml_tree const root(config_text, true);
        str children = root.get_body();
        int n = 0;
        while (!children.empty()) {
            xml_tree const child(xml_tree::get_segment(children), false);
            n += child.get_content().length();
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * config_text.length());
}
BENCHMARK(BM_xml_read_config)->Arg(1)->Arg(0);

// One lookup re-cuts the whole body: the cost of get_subelements on a
// 25-field message.
void BM_xml_subelements(benchmark::State& state)
{
    lock_mode mode(state);
    str text("<m>");
    for (int i = 0; i < 25; i++)
        text += str::sprintf("<f%d>value %d</f%d>", str::arg_int(i), str::arg_int(i), str::arg_int(i));
    text += "</m>";
    xml_tree const m(text, false);
    str const a("f3"), b("f12"), c("f24");
    for (auto _ : state) {
        str x, y, z;
        m.get_subelements(a, x, b, y, c, z);
        benchmark::DoNotOptimize(x.length() + y.length() + z.length());
    }
}
BENCHMARK(BM_xml_subelements)->Arg(1)->Arg(0);

std::string const plain_200(200, 'a');
std::string const mixed_200 = [] {
    std::string s;
    while (s.size() < 200)
        s += "a<b & \"c\" 'd'> ";
    return s.substr(0, 200);
}();

void BM_xml_escape(benchmark::State& state)
{
    lock_mode mode(state);
    str const plain(plain_200.c_str()), mixed(mixed_200.c_str());
    for (auto _ : state) {
        str const p = xml_tree::txt2xml(plain);
        str const m = xml_tree::txt2xml(mixed);
        benchmark::DoNotOptimize(p.length() + m.length());
    }
}
BENCHMARK(BM_xml_escape)->Arg(1)->Arg(0);

void BM_xml_unescape(benchmark::State& state)
{
    lock_mode mode(state);
    str const plain(plain_200.c_str()), escaped = xml_tree::txt2xml(str(mixed_200.c_str()));
    for (auto _ : state) {
        str const p = xml_tree::xml2txt(plain);
        str const e = xml_tree::xml2txt(escaped);
        benchmark::DoNotOptimize(p.length() + e.length());
    }
}
BENCHMARK(BM_xml_unescape)->Arg(1)->Arg(0);

}

BENCHMARK_MAIN();
