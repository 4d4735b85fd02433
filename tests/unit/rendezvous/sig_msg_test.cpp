#include "rendezvous/sig_msg.h"

#include <gtest/gtest.h>

namespace vorrelin::rendezvous {
namespace {

TEST(SigMsg, DecodesEveryMemberWithCaseInsensitiveKeys) {
    auto message = decodeSigMsg(
        R"({"TYPE":"connect","Id":"1","KEY":"k","Password":"p","to":"t","From":"f",)"
        R"("error":"e","extra":[1,2],"ICE":[{"URLS":["turn:a","turns:b"],"Username":"u",)"
        R"("credential":"c"},{"urls":null},null],"Data":{"sdp":"v=0\r\n","type":"answer"}})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Type, "connect");
    EXPECT_EQ(message->ID, "1");
    EXPECT_EQ(message->Key, "k");
    EXPECT_EQ(message->Password, "p");
    EXPECT_EQ(message->To, "t");
    EXPECT_EQ(message->From, "f");
    EXPECT_EQ(message->Error, "e");
    EXPECT_EQ(message->Data, R"({"sdp":"v=0\r\n","type":"answer"})");
    ASSERT_EQ(message->ICE.size(), 3u);
    EXPECT_EQ(message->ICE[0], (iceServer{{"turn:a", "turns:b"}, "u", "c"}));
    EXPECT_EQ(message->ICE[1], iceServer{});
    EXPECT_EQ(message->ICE[2], iceServer{});
}

TEST(SigMsg, NullMembersAreAbsentButNullDataIsKept) {
    auto message = decodeSigMsg(R"({"type":"ice","from":null,"ice":null,"data":null})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->From, "");
    EXPECT_TRUE(message->ICE.empty());
    EXPECT_EQ(message->Data, "null");
    EXPECT_EQ(decodeSigMsg(R"({"type":"x"})")->Data, "");
}

TEST(SigMsg, UnreadableMessages) {
    for (const char* text : {
             "",
             "[]",
             R"(["type","connect"])",
             "\"connect\"",
             "null",
             R"({"type":"connect")",
             R"({"type":5})",
             R"({"type":"connect","id":{}})",
             R"({"type":"connect","from":true})",
             R"({"type":"connect","ice":{}})",
             R"({"type":"connect","ice":["turn:a"]})",
             R"({"type":"connect","ice":[{"urls":"turn:a"}]})",
             R"({"type":"connect","ice":[{"urls":[1]}]})",
             R"({"type":"connect","ice":[{"username":1}]})",
             R"({"type":"connect"} {})",
         }) {
        EXPECT_FALSE(decodeSigMsg(text)) << text;
    }
}

TEST(SigMsg, EncodesInOrderLeavingEmptiesOut) {
    EXPECT_EQ(encodeSigMsg(sigMsg{}), R"({"type":""})");
    EXPECT_EQ(encodeSigMsg({.Type = "register", .Key = "AB"}), R"({"type":"register","key":"AB"})");
    EXPECT_EQ(encodeSigMsg({.Type = "error", .To = "", .Error = "wrong password"}),
              R"({"type":"error","error":"wrong password"})");
    sigMsg full{.Type = "t",
                .ID = "i",
                .Key = "k",
                .Password = "p\"",
                .To = "to",
                .From = "f",
                .Data = R"({"type":"offer","sdp":"v=0\r\n"})",
                .Error = "e",
                .ICE = {{{"turn:a"}, "u", ""}, {{}, "", "c"}}};
    EXPECT_EQ(encodeSigMsg(full),
              R"({"type":"t","id":"i","key":"k","password":"p\"","to":"to","from":"f",)"
              R"("data":{"type":"offer","sdp":"v=0\r\n"},"error":"e",)"
              R"("ice":[{"urls":["turn:a"],"username":"u"},{"urls":[],"credential":"c"}]})");
}

TEST(SigMsg, DataRoundTripsAsAValueInPlace) {
    auto message = decodeSigMsg(R"({"type":"offer","data":{"b":[1,{"c":null}],"a":"x"}})");
    ASSERT_TRUE(message);
    EXPECT_EQ(encodeSigMsg(*message), R"({"type":"offer","data":{"b":[1,{"c":null}],"a":"x"}})");
}

}  // namespace
}  // namespace vorrelin::rendezvous
