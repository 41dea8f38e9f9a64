// Strings that share blocks across threads: copy, cut, append and drop from
// several threads at once; every string must end with exactly its own bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/str.h"
#include "tests/support/text.h"

namespace {
std::string threads_s(str const& v) { return test_text::text(v); }

// Texts all threads start from: shared by every copy the threads make.
struct shared_texts {
    std::vector<str> texts;
    std::vector<std::string> expect;
    shared_texts()
    {
        for (int i = 0; i < 8; i++) {
            std::string t;
            for (int k = 0; k < 40 + i * 150; k++)
                t += char('a' + (k * 7 + i) % 26);
            expect.push_back(t);
            texts.emplace_back(t.c_str());
        }
    }
};
}

TEST(StrThreads, SharedBuffersKeepEveryStringsBytes)
{
    single_thread_mode = false;
    shared_texts shared;
    constexpr int threads = 8;
    constexpr int rounds = 3000;
    std::atomic<int> failures {0};
    std::atomic<int> go {0};

    auto worker = [&](int id) {
        go.fetch_add(1);
        while (go.load() < threads) { }
        std::vector<str> mine;
        std::vector<std::string> model;
        unsigned seed = unsigned(id) * 2654435761u + 1;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) & 0xffff;
        };
        for (int r = 0; r < rounds; r++) {
            int which = int(next() % 8);
            str const& src = shared.texts[size_t(which)];
            std::string const& src_model = shared.expect[size_t(which)];
            switch (next() % 7) {
            case 0: // copy
                mine.push_back(src);
                model.push_back(src_model);
                break;
            case 1: { // cut a view
                int from = int(next() % unsigned(src_model.size()));
                int n = int(next() % 60);
                mine.push_back(src.substr(from, n));
                model.push_back(src_model.substr(size_t(from), size_t(n)));
                break;
            }
            case 2: // append to one of mine (which may share with others)
                if (!mine.empty()) {
                    size_t k = next() % mine.size();
                    mine[k] += "+tail";
                    model[k] += "+tail";
                }
                break;
            case 3: // drop one
                if (!mine.empty()) {
                    size_t k = next() % mine.size();
                    mine.erase(mine.begin() + long(k));
                    model.erase(model.begin() + long(k));
                }
                break;
            case 4: // copy one of mine, then cut it
                if (!mine.empty()) {
                    size_t k = next() % mine.size();
                    str c = mine[k];
                    c = c.substr(1);
                    mine.push_back(c);
                    model.push_back(model[k].size() > 1 ? model[k].substr(1) : std::string());
                }
                break;
            case 5: // terminate one in place
                if (!mine.empty()) {
                    size_t k = next() % mine.size();
                    if (std::string(mine[k].c_str()) != model[k])
                        failures++;
                }
                break;
            case 6: // leave one ring and join another
                if (!mine.empty()) {
                    size_t k = next() % mine.size();
                    mine[k] = src;
                    model[k] = src_model;
                }
                break;
            }
            if (mine.size() > 200) {
                mine.erase(mine.begin(), mine.begin() + 100);
                model.erase(model.begin(), model.begin() + 100);
            }
        }
        for (size_t k = 0; k < mine.size(); k++)
            if (threads_s(mine[k]) != model[k])
                failures++;
    };

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back(worker, i);
    for (auto& t : pool)
        t.join();

    EXPECT_EQ(failures.load(), 0);
    for (size_t i = 0; i < shared.texts.size(); i++) {
        EXPECT_EQ(threads_s(shared.texts[i]), shared.expect[i]);
        EXPECT_EQ(shared.texts[i].count_references(), 1) << "every sharer has left";
    }
}

TEST(StrThreads, ConstantsCopiedFromManyThreads)
{
    single_thread_mode = false;
    static str const constant("a constant every thread copies");
    std::atomic<int> bad {0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; i++)
        pool.emplace_back([&] {
            for (int r = 0; r < 20000; r++) {
                str c(constant);
                str v = constant.substr(2, 8);
                if (!(v == "constant") || c.length() != constant.length())
                    bad++;
            }
        });
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(constant.count_references(), 1);
}

// Strings made on one thread, handed over, copied and dropped on others: the
// blocks end in other threads' hands and caches than the ones that made them.
TEST(StrThreads, StringsHandedBetweenThreads)
{
    single_thread_mode = false;
    constexpr int producers = 2, consumers = 2, per_producer = 4000;
    mutex queue_lock;
    std::vector<str> queue;
    std::atomic<int> produced_done {0}, bad {0}, consumed {0};

    auto expected = [](int producer, int i) {
        std::string t = "item " + std::to_string(producer) + "/" + std::to_string(i) + " ";
        t.append(size_t(i % 300), char('a' + i % 26));
        return t;
    };

    std::vector<std::thread> pool;
    for (int p = 0; p < producers; p++)
        pool.emplace_back([&, p] {
            str keep; // the producer keeps sharing some of what it hands over
            for (int i = 0; i < per_producer; i++) {
                std::string t = expected(p, i);
                str item(t.c_str());
                if (i % 3 == 0)
                    keep = item;
                queue_lock.lock();
                queue.push_back(item);
                queue_lock.unlock();
            }
            produced_done++;
        });
    for (int c = 0; c < consumers; c++)
        pool.emplace_back([&] {
            for (;;) {
                queue_lock.lock();
                bool finished = queue.empty() && produced_done.load() == producers;
                str item;
                if (!queue.empty()) {
                    item = queue.back();
                    queue.pop_back();
                }
                queue_lock.unlock();
                if (finished)
                    return;
                if (item.empty())
                    continue;
                // Parse it back: "item <p>/<i> ..."
                str id = item.get_field(1, ' ');
                int p = id.get_field(0, '/').value(), i = id.get_field(1, '/').value();
                str copy = item;
                copy += "!";
                if (threads_s(item) != expected(p, i) || threads_s(copy) != expected(p, i) + "!")
                    bad++;
                consumed++;
            }
        });
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(consumed.load(), producers * per_producer);
}
