#pragma once
// One-time links by which a new user chooses the web password: the welcome
// mail carries such a link, never a password. Only a hash of each link's
// token is kept (password_links_file), so the file gives nobody a way in.

#include <map>

#include "foundation/str.h"

class http_request;

extern str const password_links_file;
// The path of the link's page below the web root.
extern str const password_link_path;
// How long a link stays good.
constexpr int password_link_seconds = 7 * 24 * 3600;

// A fresh token for the account; the account's older links end with it.
str new_password_link(int account);
// The address a mail gives for the token, under the web interface's root.
str password_link_address(str const& token);
// Serves password_link_path: the form for a live token, the new password
// on its POST (the token ends then). A token that is no live link counts
// as a failed credential of the peer.
void serve_password_link(http_request& r, str const& method, std::map<str, str> const& arguments);
