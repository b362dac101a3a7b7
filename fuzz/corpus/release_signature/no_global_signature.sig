untrusted comment: signature from minisign secret key
RUQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
trusted comment: timestamp:1714557600	file:Halvern-1.4.0.exe	version:1.4.0

