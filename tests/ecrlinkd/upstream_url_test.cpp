// The central database's URL as logs and /v1/service show it: no password in any form
// libpq takes, and everything else as given.
#include <gtest/gtest.h>

#include "upstream_url.h"

namespace ecrlinkd {
namespace {

struct Case {
    const char* Given;
    const char* Shown;
};

TEST(MaskedUrl, HidesEveryFormOfPasswordAndNothingElse) {
    const Case cases[] = {
        {"postgresql://ecrlink@central/journal?sslmode=verify-full", "postgresql://ecrlink@central/journal?sslmode=verify-full"},
        {"postgresql://ecrlink:s3cret@central:5432/journal", "postgresql://ecrlink:***@central:5432/journal"},
        {"postgres://u:p%40ss@h/db", "postgres://u:***@h/db"},
        {"postgresql://u:a@b@h/db", "postgresql://u:***@h/db"},  // an @ left unencoded
        {"postgresql://u:@h/db", "postgresql://u:***@h/db"},
        {"postgresql://h:5432/db?options=a@b", "postgresql://h:5432/db?options=a@b"},  // a port, not a password
        {"postgresql:///journal?host=/run/pg&password=s3cret&sslmode=disable",
         "postgresql:///journal?host=/run/pg&password=***&sslmode=disable"},
        {"host=central dbname=journal password=s3cret user=ecrlink", "host=central dbname=journal password=*** user=ecrlink"},
        {"host=central password = 's3 cr\\'et' user=x", "host=central password = *** user=x"},
        {"host=central PASSWORD=s3cret", "host=central PASSWORD=***"},
        {"host=central password='unterminated", "host=central password=***"},
        {"host=central dbname=journal", "host=central dbname=journal"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskedUrl(c.Given), c.Shown) << c.Given;
}

}  // namespace
}  // namespace ecrlinkd
