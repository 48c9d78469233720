"""The brindlecast worker: an HTTP server on 127.0.0.1 that does the picture and movie work for the
brindlecast server that started it (server.py; the messages are in docs/worker-protocol.md).

Modules, each using only ones after it: server (protocol and routes), renders, video (the video
model), fill (plate and extend), director, selection, loaders, memory, jobs, request, pictures, log;
the model-free drawing in drawing, scene, stage, motion, easing and encoding.
"""
