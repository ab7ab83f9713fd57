/*
 * Checks how the factory registry takes registrations and which factory it returns for a JSON
 * configuration entry. FakeFactory carries a vendor, a name and an acceptance rule based on the
 * entry's manufacturer or, without one, its current flow. Lookups are judged by pointer identity
 * against three fakes that live as long as the program. Apart from the test of the shared
 * instance, each test fills a registry of its own, so registrations don't carry over from one test
 * to the next.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kesl/cp/cp_factory.h"

using nlohmann::json;
using namespace kesl::cp;

namespace {

// A missing key gives false, and so does an entry that isn't an object, because find then returns
// end(). A key whose value isn't a string makes get throw json::type_error.
bool ciEquals(json const& entry, char const* key, char const* text) {
    auto it = entry.find(key);
    return it != entry.end() && zyl::String(it->get<std::string>().c_str()).ciCompare(text) == 0;
}

// Empty text counts as not given, so an entry with manufacturer "" and current flow "dc" is
// decided by its current flow.
bool hasNonEmpty(json const& entry, char const* key) {
    auto it = entry.find(key);
    return it != entry.end() && !it->get<std::string>().empty();
}

// Acceptance rules of the three vendors' factories.
class FakeFactory : public ICPFactory {
public:
    // The name is kept as a bare pointer, so the text has to outlive the factory; the string
    // literals passed here do.
    FakeFactory(VendorE vendor, char const* name) : m_vendor(vendor), m_name(name) {}

    VendorE vendor() const override { return m_vendor; }
    char const* vendorName() const override { return m_name; }
    bool canCreate(json const& entry) const override {
        switch (m_vendor) {
            case VendorE::Didodoza:
                // A named manufacturer settles the matter and the current flow is not looked at:
                // "Didodoza" with "dc" is accepted here.
                if (hasNonEmpty(entry, "manufacturer")) {
                    return ciEquals(entry, "manufacturer", "didodoza");
                }
                // Without a manufacturer this is the exact opposite of the Vector rule below, so
                // one of the two accepts such an entry and the other refuses it. That is why the
                // registration order can't change the result.
                return !entry.contains("current_flow") || !ciEquals(entry, "current_flow", "dc");
            case VendorE::Vector:
                if (hasNonEmpty(entry, "manufacturer")) {
                    return ciEquals(entry, "manufacturer", "vector");
                }
                return ciEquals(entry, "current_flow", "dc");
            case VendorE::Simulator:
                // The simulator has to be named; an entry without a manufacturer does not select
                // it.
                return ciEquals(entry, "manufacturer", "simulator");
            default:
                return false;
        }
    }
    // From here on the methods just satisfy the interface with fixed answers; choosing a factory
    // needs none of them.
    CPCreationResult create(CPCreationContext const&) override { return {}; }
    zyl::ErrorE remove(InternalId, bool) override { return zyl::ErrorE::Ok; }
    zyl::ErrorE update(InternalId, json const&, PrivilegesE) override { return zyl::ErrorE::Ok; }
    kesl::CurrentConsumerBase* getConsumer(InternalId) override { return nullptr; }
    bool exists(InternalId) const override { return false; }
    uint64_t count() const override { return 0; }
    uint64_t maxCount() const override { return 8; }

private:
    VendorE m_vendor;
    char const* m_name;
};

FakeFactory g_didodoza(VendorE::Didodoza, "didodoza");
FakeFactory g_vector(VendorE::Vector, "vector");
FakeFactory g_simulator(VendorE::Simulator, "simulator");

size_t occurrences(std::string const& text, std::string const& needle) {
    size_t count = 0;
    // The search resumes one character after the last hit, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(CPFactoryRegistry, InstanceIsOneObject) {
    EXPECT_EQ(&CPFactoryRegistry::instance(), &CPFactoryRegistry::instance());
}

TEST(CPFactoryRegistry, RegistrationRefusesNullAndRepeats) {
    CPFactoryRegistry registry;
    // A second object for the same vendor shows that a repeat is recognised by vendor and not by
    // address.
    FakeFactory otherDidodoza(VendorE::Didodoza, "didodoza");

    testing::internal::CaptureStdout();
    registry.registerFactory(nullptr);
    registry.registerFactory(&g_didodoza);
    registry.registerFactory(&g_didodoza);
    registry.registerFactory(&otherDidodoza);
    std::string const log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(registry.getFactory(VendorE::Didodoza), &g_didodoza);  // the first stays
    EXPECT_EQ(registry.getFactory(VendorE::Vector), nullptr);
    EXPECT_EQ(registry.getFactory(VendorE::None), nullptr);
    EXPECT_EQ(occurrences(log, "Attempted to register null factory"), 1u);
    EXPECT_EQ(occurrences(log, "Registered CP factory for vendor: didodoza"), 1u);
    // Two refusals: the same object offered again, then the other object for that vendor.
    EXPECT_EQ(occurrences(log, "Factory for vendor didodoza already registered"), 2u);
}

TEST(CPFactoryRegistry, FindFactoryWithAllVendors) {
    CPFactoryRegistry registry;
    registry.registerFactory(&g_simulator);  // registration order does not matter
    registry.registerFactory(&g_vector);
    registry.registerFactory(&g_didodoza);

    struct Case {
        char const* entry;
        ICPFactory* expected;
    };
    Case const cases[] = {
        {R"({"manufacturer": "vector", "current_flow": "ac"})", &g_vector},  // manufacturer decides
        {R"({"manufacturer": "VECTOR"})", &g_vector},
        {R"({"manufacturer": "Didodoza", "current_flow": "dc"})", &g_didodoza},
        {R"({"manufacturer": "simulator"})", &g_simulator},
        {R"({})", &g_didodoza},
        {R"({"current_flow": "DC"})", &g_vector},
        {R"({"current_flow": "ac"})", &g_didodoza},
        {R"({"manufacturer": "", "current_flow": "dc"})", &g_vector},
        {R"({"manufacturer": "abb"})", nullptr},
        {R"([])", &g_didodoza},  // not an object: no keys
        {R"(42)", &g_didodoza},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(registry.findFactory(json::parse(c.entry)), c.expected);
    }
}

TEST(CPFactoryRegistry, ManufacturerWithoutRegisteredFactoryFallsBack) {
    CPFactoryRegistry registry;
    registry.registerFactory(&g_didodoza);
    registry.registerFactory(&g_vector);
    // Both registered factories refuse an entry that names another manufacturer, so the result is
    // null and not the default vendor.
    EXPECT_EQ(registry.findFactory(json::parse(R"({"manufacturer": "simulator"})")), nullptr);

    CPFactoryRegistry vectorOnly;
    vectorOnly.registerFactory(&g_vector);
    EXPECT_EQ(vectorOnly.findFactory(json::parse(R"({"manufacturer": "didodoza"})")), nullptr);
    // Without a manufacturer the current flow decides, and "dc" suits the one factory present.
    EXPECT_EQ(vectorOnly.findFactory(json::parse(R"({"current_flow": "dc"})")), &g_vector);

    CPFactoryRegistry empty;
    EXPECT_EQ(empty.findFactory(json::parse(R"({"manufacturer": "vector"})")), nullptr);
}

TEST(CPFactoryRegistry, NonStringManufacturerThrowsAndReleasesLock) {
    CPFactoryRegistry registry;
    registry.registerFactory(&g_didodoza);
    EXPECT_THROW(registry.findFactory(json::parse(R"({"manufacturer": 5})")), json::type_error);
    // A manufacturer of null is a present key with a non-string value, so it throws like the
    // number does and is not taken as missing.
    EXPECT_THROW(registry.findFactory(json::parse(R"({"manufacturer": null})")), json::type_error);
    // The lock was released on the way out.
    EXPECT_EQ(registry.getFactory(VendorE::Didodoza), &g_didodoza);
    // This repeats the call that threw, now with an entry that has no keys, which the Didodoza
    // rule accepts.
    EXPECT_EQ(registry.findFactory(json::object()), &g_didodoza);
}
