// tavctl's commands on a repository, as a script and a user see them: with --json every failure
// is one object on stdout.
#include <gtest/gtest.h>

#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tools/tavctl/report.h"

namespace {

using namespace tavctl;

// A reason that needs escaping still makes one line of valid JSON, with "ok" false.
TEST(JsonFailure, AnyReasonIsOneObjectOnOneLine)
{
	for (const std::string &why : {std::string("plain"), std::string("a \"quoted\" path\nand a second line"),
				      std::string("bad utf-8 \xff\xfe here"), std::string()}) {
		FILE *f = tmpfile();
		ASSERT_NE(f, nullptr);
		print_json_failure(why, f);
		rewind(f);
		char buf[4096] = {};
		const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
		fclose(f);
		const std::string text(buf, n);
		ASSERT_FALSE(text.empty());
		EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
		const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
		ASSERT_TRUE(j.is_object()) << text;
		EXPECT_EQ(j.value("ok", true), false);
		ASSERT_TRUE(j.contains("error") && j["error"].is_string()) << text;
		if (why.find('\xff') == std::string::npos) {
			EXPECT_EQ(j["error"].get<std::string>(), why);
		}
	}
}

} // namespace
