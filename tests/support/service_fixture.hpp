// The set-up the command tests share: a private folder for the token file
// and a context bound to the shared fake service.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "recording_service.hpp"
#include "test_support.hpp"

namespace talvirune::support {

class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture() : context_(test_context(service_.origin(), folder_.path())) {}

    std::filesystem::path token_path() const { return context_.store.path(); }
    Result<Document> run(Command command) { return dispatch(std::move(command), context_); }

    RecordingService& service_ = RecordingService::shared();
    TempDir folder_;
    Context context_;
};

// Signed in with the token "tok".
class SignedIn : public ServiceFixture {
protected:
    SignedIn() { write_file(token_path(), "tok"); }
};

}  // namespace talvirune::support
