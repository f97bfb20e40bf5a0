// Evaluation tracing through do/trace: the events a tracer receives and
// their filter block, the arguments of each event, code run by the tracer
// staying untraced, nested traces, exits and errors in the traced code and
// in the tracer, the trace and no-trace function flags, and runtime
// callbacks traced only for the classes asked for.
#include <string>

#include "runtime/evaluator/trace.h"
#include "tests/unit/value_natives_fixture.h"

using namespace kiv;

namespace {

class TraceTest : public kiv::testing::ValueNativesTest {
 protected:
  void SetUp() override {
    ValueNativesTest::SetUp();
    eval("log: copy []");
    trace::callback_bits = 0;
  }
  void TearDown() override {
    EXPECT_FALSE(trace::active);
    EXPECT_FALSE(trace::tracing);
    trace::callback_bits = 0;
    ValueNativesTest::TearDown();
  }
  // Runs [code] under a tracer whose body is [body] (its arguments are
  // event code offset value ref frame); answers the mold of log.
  static std::string traced(const std::string& code, const std::string& body) {
    eval("log: copy [] do/trace [" + code + "] func [event code offset value ref frame] [" + body + "]");
    return eval_mold("log");
  }
};

}  // namespace

TEST_F(TraceTest, EventsAndTheirFilter) {
  struct Case {
    const char* code;
    const char* body;
    const char* log;
  } cases[] = {
      // Every event without a filter block, init and end included.
      // An operator is a call like any other: open, call and return.
      {"x: 1 + 2", "append log event",
       "[init enter fetch fetch push fetch open fetch push call return set expr exit end]"},
      {"1 + 2", "[fetch push] append log event", "[fetch push fetch fetch push]"},
      {"1 + 2", "[FETCH] append log event", "[fetch fetch fetch]"},  // words compared without case
      // A filter block naming no event word lets nothing through.
      {"1 + 2", "[other 12] append log event", "[]"},
      // Offsets from the block's index, and the values fetched.
      {"1 + 2", "[fetch] append/only log reduce [offset :value]", "[[0 1] [1 +] [2 2]]"},
      {"a: 5", "[set] append/only log reduce [:ref value offset]", "[[a: 5 2]]"},
      {"[1 2]", "[enter exit] append/only log reduce [event offset]", "[[enter 0] [exit 1]]"},
      {"catch [throw 7]", "[throw catch] append/only log reduce [event value]", "[[throw 7] [catch 7]]"},
      {"try [1 / 0]", "[error] append log value/id", "[zero-divide]"},
      {"1", "[push] append log type? frame", "[pair!]"},
  };
  for (const auto& c : cases) EXPECT_EQ(traced(c.code, c.body), c.log) << c.code << " | " << c.body;
}

TEST_F(TraceTest, Calls) {
  eval("f: func [x] [x * 2]");
  // The reference reaches the tracer for call, prolog, epilog and return
  // only; open carries the name as its value.
  EXPECT_EQ(traced("f 3", "[open call return prolog epilog] append log event append log :ref"),
            "[open none call f prolog f open none call * return * epilog f return f]");
  EXPECT_EQ(traced("f 3", "[open call return] append log type? :value"),
            "[word! function! word! action! integer! integer!]");
  // Paths are entered and left like blocks.
  eval("obj-block: [a [b 7]]");
  EXPECT_EQ(traced("obj-block/a/b", "[enter exit] append log event append log type? code append log offset"),
            "[enter block! 0 enter path! 0 exit path! 3 exit block! 1]");
}

TEST_F(TraceTest, CodeInsideTheTracerIsNotTraced) {
  eval("g: func [] [append log 'g-ran]");
  EXPECT_EQ(traced("1", "append log event g"),
            "[init g-ran enter g-ran fetch g-ran push g-ran expr g-ran exit g-ran end g-ran]");
}

TEST_F(TraceTest, NestedTraceKeepsTheOuterTracer) {
  EXPECT_EQ(traced("do/trace [2] func [e c o v r f] [append log 'inner] 3", "[init end push] append/only log :value"),
            "[none [2] [e c o v r f] [append log 'inner] 2 3 none]");
}

TEST_F(TraceTest, ExitsAndErrors) {
  // return in traced code returns from the function that called do.
  EXPECT_EQ(eval_mold("f: func [] [do/trace [return 5] func [e c o v r fr] [[init] none] 6] f"), "5");
  EXPECT_EQ(eval_mold("catch [do/trace [throw 8 9] func [e c o v r fr] [[end] append log e]]"), "8");
  EXPECT_EQ(eval_mold("log"), "[end]");  // the end report comes after a throw too
  // An error of the tracer reaches the traced code's catchers.
  EXPECT_EQ(eval_mold("e: try [do/trace [1 2] func [e c o v r fr] [[push] 1 / 0]] e/id"), "zero-divide");
  // A throw in the tracer is passed on at once.
  EXPECT_EQ(eval_mold("log: copy [] catch [do/trace [1 2 3] func [e c o v r fr] [[push] append log v throw v]]"), "1");
  EXPECT_EQ(eval_mold("log"), "[1]");
  // An error in the traced code: the end report is still made.
  EXPECT_EQ(eval_mold("log: copy [] try [do/trace [1 / 0] func [e c o v r fr] [[end] append log e]] log"), "[end]");
}

TEST_F(TraceTest, FunctionFlags) {
  eval("quiet: func [[no-trace] x] [x + 1]");
  eval("loud: func [[trace] x] [x + 1]");
  EXPECT_EQ(traced("quiet 1", "[fetch] append log :value"), "[quiet 1]");
  // A traced function is traced inside a callback that is not.
  eval("plain-cb: func [event input type line token] [[load] true]");
  eval("loud-cb: func [[trace] event input type line token] [[load] true]");
  EXPECT_EQ(traced("transcode/trace \"a\" :plain-cb", "[prolog] append log :ref"), "[]");
  EXPECT_EQ(traced("transcode/trace \"a\" :loud-cb", "[prolog] append log :ref"), "[<lexer-callback>]");
}

TEST_F(TraceTest, CallbackClasses) {
  eval("cb: func [event input type line token] [[load] true]");
  const char* code = "transcode/trace \"a\" :cb";
  const char* body = "[call return prolog] append log event append log :ref";
  EXPECT_EQ(traced(code, body), "[call transcode return transcode]");
  trace::callback_bits = trace::kParseCallback | trace::kSortCallback;
  EXPECT_EQ(traced(code, body), "[call transcode return transcode]");
  trace::callback_bits = trace::kLexerCallback;
  EXPECT_EQ(traced(code, body),
            "[call transcode call <lexer-callback> prolog <lexer-callback> return <lexer-callback> return transcode]");
}
