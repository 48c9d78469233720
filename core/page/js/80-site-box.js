// The site box in My Content: the account and publishing. Empty until built.
