untrusted comment: x
RWQBAgMEBQYHCA==
