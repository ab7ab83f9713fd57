#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "zyl/function.h"
#include "zyl/less.h"
#include "zyl/optional.h"
#include "zyl/parameter.h"
#include "zyl/singleton.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace {

// Counts live instances to check construction/destruction balance.
struct Tracked {
    static int alive;
    static int destroyed;
    int value;
    explicit Tracked(int v = 0) : value(v) { ++alive; }
    Tracked(const Tracked& o) : value(o.value) { ++alive; }
    Tracked(Tracked&& o) noexcept : value(o.value) {
        o.value = -1;
        ++alive;
    }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&& o) noexcept {
        value = o.value;
        o.value = -1;
        return *this;
    }
    ~Tracked() {
        --alive;
        ++destroyed;
    }
    bool operator==(const Tracked& o) const { return value == o.value; }
};
int Tracked::alive = 0;
int Tracked::destroyed = 0;

class HolderTest : public testing::Test {
protected:
    void SetUp() override { Tracked::alive = Tracked::destroyed = 0; }
    void TearDown() override { EXPECT_EQ(Tracked::alive, 0); }
};

void stdoutToStderr() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace

// ---- Optional ----

static_assert(!std::is_base_of_v<std::exception, zyl::BadOptionalAccess>);

using OptionalTest = HolderTest;

TEST_F(OptionalTest, ValueOfEmptyThrowsBadOptionalAccessPastStdException) {
    zyl::Optional<int> empty;
    EXPECT_FALSE(empty.hasValue());
    EXPECT_FALSE(empty);
    bool caughtStd = false;
    bool caughtOther = false;
    try {
        try {
            (void)empty.value();
        } catch (const std::exception&) {
            caughtStd = true;
        }
    } catch (const zyl::BadOptionalAccess&) {
        caughtOther = true;
    }
    EXPECT_FALSE(caughtStd);
    EXPECT_TRUE(caughtOther);
    const zyl::Optional<int>& constEmpty = empty;
    EXPECT_THROW((void)constEmpty.value(), zyl::BadOptionalAccess);
}

TEST_F(OptionalTest, Equality) {
    zyl::Optional<int> a, b;
    EXPECT_TRUE(a == b);
    b = 3;
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(b != a);
    a = 3;
    EXPECT_TRUE(a == b);
    a = 4;
    EXPECT_TRUE(a != b);
}

TEST_F(OptionalTest, AssignmentCombinationsKeepLifetimesBalanced) {
    {
        zyl::Optional<Tracked> full(Tracked(1));
        zyl::Optional<Tracked> empty;
        EXPECT_EQ(Tracked::alive, 1);

        full = empty;  // target reset
        EXPECT_FALSE(full.hasValue());
        EXPECT_EQ(Tracked::alive, 0);

        empty = Tracked(2);
        full = empty;  // source full, target empty: copy-constructed
        EXPECT_EQ(full.value().value, 2);
        EXPECT_EQ(Tracked::alive, 2);

        empty.value().value = 5;
        full = empty;  // both full: assigned
        EXPECT_EQ(full->value, 5);
        EXPECT_EQ(Tracked::alive, 2);

        zyl::Optional<Tracked> target;
        target = std::move(full);
        EXPECT_EQ(target->value, 5);
        EXPECT_TRUE(full.hasValue());  // a moved-from optional keeps its flag
        EXPECT_EQ(full->value, -1);

        zyl::Optional<Tracked> none;
        none = zyl::Optional<Tracked>();
        EXPECT_FALSE(none.hasValue());

        target.reset();
        target.reset();
        EXPECT_FALSE(target.hasValue());
    }
    EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(OptionalTest, HoldsNonTrivialValues) {
    zyl::Optional<zyl::String> s = zyl::String("abc");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "abc");
    zyl::Optional<zyl::String> copy(s);
    s->append("d");
    EXPECT_EQ(*copy, "abc");
    EXPECT_EQ(s.value(), "abcd");
}

// ---- UniquePtr ----

namespace {
struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {
    explicit Derived(bool* flag) : flag(flag) {}
    ~Derived() override { *flag = true; }
    bool* flag;
};
}  // namespace

using UniquePtrTest = HolderTest;

TEST_F(UniquePtrTest, ResetDeletesOnceAndTransfersOwnership) {
    auto p = zyl::makeUnique<Tracked>(7);
    EXPECT_EQ(p->value, 7);
    Tracked* raw = p.get();
    p.reset(raw);  // the pointer already owned is kept
    EXPECT_EQ(Tracked::destroyed, 0);
    EXPECT_EQ((*p).value, 7);

    p.reset(nullptr);
    EXPECT_EQ(Tracked::destroyed, 1);
    EXPECT_FALSE(p);
    EXPECT_TRUE(p == nullptr);

    p.reset(new Tracked(1));
    zyl::UniquePtr<Tracked> q(std::move(p));
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(q->value, 1);
    zyl::UniquePtr<Tracked> r = zyl::makeUnique<Tracked>(2);
    r = std::move(q);
    EXPECT_EQ(Tracked::destroyed, 2);
    EXPECT_EQ(r->value, 1);

    Tracked* released = r.release();
    EXPECT_FALSE(r);
    delete released;
    static_assert(!std::is_copy_constructible_v<zyl::UniquePtr<Tracked>>);
}

TEST_F(UniquePtrTest, DeletesThroughVirtualDestructorAndArrays) {
    bool destroyed = false;
    {
        zyl::UniquePtr<Base> base = zyl::makeUnique<Derived>(&destroyed);
        EXPECT_NE(base.get(), nullptr);
    }
    EXPECT_TRUE(destroyed);

    {
        zyl::UniquePtr<Tracked[]> array(new Tracked[3]);
        array[1].value = 4;
        EXPECT_EQ(array[1].value, 4);
        EXPECT_EQ(Tracked::alive, 3);
    }
    EXPECT_EQ(Tracked::destroyed, 3);
}

// ---- Function ----

using FunctionTest = HolderTest;

namespace {
int twice(int v) { return 2 * v; }
}  // namespace

TEST_F(FunctionTest, StoresFunctionPointersAndLambdas) {
    zyl::Function<int(int)> f(&twice);
    EXPECT_EQ(f(4), 8);
    int base = 10;
    zyl::Function<int(int)> g([base](int v) { return base + v; });
    EXPECT_EQ(g(1), 11);
    int counter = 0;
    zyl::Function<void()> h([&counter] { ++counter; });
    h();
    h();
    EXPECT_EQ(counter, 2);
    zyl::Function<void()> empty;
    EXPECT_FALSE(empty);
    EXPECT_TRUE(h);
}

TEST_F(FunctionTest, MoveCopyAndResetDestroyEachCallableOnce) {
    {
        zyl::Function<int()> f([t = Tracked(3)] { return t.value; });
        EXPECT_EQ(Tracked::alive, 1);
        zyl::Function<int()> moved(std::move(f));
        EXPECT_FALSE(f);
        EXPECT_EQ(Tracked::alive, 1);
        EXPECT_EQ(moved(), 3);

        zyl::Function<int()> copy(moved);
        EXPECT_EQ(Tracked::alive, 2);
        EXPECT_EQ(copy(), 3);

        copy.reset();
        EXPECT_FALSE(copy);
        EXPECT_EQ(Tracked::alive, 1);

        zyl::Function<int()> assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved);
        EXPECT_EQ(assigned(), 3);
        EXPECT_EQ(Tracked::alive, 1);

        zyl::Function<int()> emptyMoved(std::move(copy));
        EXPECT_FALSE(emptyMoved);
    }
    EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(FunctionTest, PassesReferenceArguments) {
    zyl::Function<void(std::vector<int>&, int)> push([](std::vector<int>& v, int x) { v.push_back(x); });
    std::vector<int> values;
    push(values, 5);
    EXPECT_EQ(values, std::vector<int>{5});
}

TEST(FunctionDeathTest, CallingEmptyFunctionAsserts) {
    const std::string line = "\\[assert\\] function\\.h:[0-9]+ - Function is not initialized\n";
    EXPECT_EXIT(
        {
            stdoutToStderr();
            zyl::Function<void()> f;
            f();
        },
        testing::ExitedWithCode(255), line);
    EXPECT_EXIT(
        {
            stdoutToStderr();
            zyl::Function<int()> f([] { return 1; });
            zyl::Function<int()> g(std::move(f));
            (void)f();
        },
        testing::ExitedWithCode(255), line);
}

// ---- Parameter ----

TEST(Parameter, FlagFollowsConstructionValue) {
    EXPECT_FALSE(zyl::Parameter<unsigned int>(0).isChanged());
    EXPECT_TRUE(zyl::Parameter<unsigned int>(5).isChanged());
    EXPECT_FALSE(zyl::Parameter<unsigned int>().isChanged());
    EXPECT_FALSE(zyl::Parameter<zyl::String>("").isChanged());
    EXPECT_TRUE(zyl::Parameter<zyl::String>("x").isChanged());
    EXPECT_FALSE(zyl::Parameter<bool>(false).isChanged());
    EXPECT_FALSE(zyl::Parameter<zyl::Optional<int>>(zyl::Optional<int>()).isChanged());
    EXPECT_TRUE(zyl::Parameter<zyl::Optional<int>>(zyl::Optional<int>(0)).isChanged());
    const zyl::Parameter<unsigned short> narrow(7);  // from an int
    EXPECT_EQ(narrow.value(), 7u);
}

TEST(Parameter, SetOnlyMarksRealChanges) {
    zyl::Parameter<unsigned int> p(5);
    p.clearChanged();
    p.set(5u);
    EXPECT_FALSE(p.isChanged());
    p.set(6);
    EXPECT_TRUE(p.isChanged());
    EXPECT_EQ(p.value(), 6u);
    p.set(6);
    EXPECT_TRUE(p.isChanged());  // set never clears

    zyl::Parameter<zyl::String> s("a");
    s.clearChanged();
    s.set("a");
    EXPECT_FALSE(s.isChanged());
    s.set(zyl::String("b"));
    EXPECT_TRUE(s.isChanged());
    EXPECT_EQ(static_cast<const zyl::String&>(s), "b");

    zyl::Parameter<float> f(1.0f);
    f.clearChanged();
    f.set(std::nanf(""));
    EXPECT_TRUE(f.isChanged());
    f.clearChanged();
    f.set(std::nanf(""));
    EXPECT_TRUE(f.isChanged());  // NaN never compares equal
}

TEST(Parameter, OtherParametersGiveValueOnSetAndFlagOnAssignment) {
    zyl::Parameter<int> source(3);  // flag set
    zyl::Parameter<int> target(3);
    target.clearChanged();
    target.set(source);
    EXPECT_FALSE(target.isChanged());  // same value: the source's flag is not taken

    zyl::Parameter<int> clear(9);
    clear.clearChanged();
    zyl::Parameter<int> dirty(1);
    dirty = clear;
    EXPECT_FALSE(dirty.isChanged());
    EXPECT_EQ(dirty.value(), 9);
    clear = source;
    EXPECT_TRUE(clear.isChanged());
    const zyl::Parameter<int> copied(source);
    EXPECT_TRUE(copied.isChanged());
    static_assert(!std::is_assignable_v<zyl::Parameter<int>&, int>, "plain assignment would hide the flag");
}

// ---- Singleton and Less ----

namespace {
struct Counter {
    Counter() { ++constructed; }
    static std::atomic<int> constructed;
    int value = 0;
};
std::atomic<int> Counter::constructed{0};
}  // namespace

TEST(Singleton, CreatedOnceAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<Counter*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &zyl::Singleton<Counter>::instance(); });
    }
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Counter::constructed.load(), 1);
}

TEST(Less, OrdersByTheTypesOwnOperator) {
    const zyl::Less<zyl::String> less;
    EXPECT_TRUE(less(zyl::String("ab"), zyl::String("abc")));
    EXPECT_FALSE(less(zyl::String("abc"), zyl::String("abc")));
    std::map<std::string, int, zyl::Less<std::string>> m{{"b", 1}, {"a", 2}};
    EXPECT_EQ(m.begin()->first, "a");
}
