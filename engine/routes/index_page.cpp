/*
 * Builds the engine's HTML help page from the route prefix, inference path and port, and answers
 * GET requests for it with that prebuilt string; the caller builds it once and keeps it, so
 * nothing here holds state.
 */
#include "routes/index_page.h"

std::string build_index_page(const std::string& request_path, const std::string& inference_path, int32_t port) {
    // rp + ip appear in the heading, the curl example and the form action, so the form posts to
    // the same route the example names.
    const std::string rp = request_path;
    const std::string ip = inference_path;
    const std::string p = std::to_string(port);

    // The placeholders are written as &lt; and &gt; so the browser shows angle brackets inside the
    // pre blocks instead of reading them as tags.
    return R"(
<html>
    <head>
        <title>Quenlo Whisper Engine</title>
        <meta charset="utf-8">
        <meta name="viewport" content="width=device-width">
        <style>
            body {
                font-family: sans-serif;
            }
            form {
                display: flex;
                flex-direction: column;
                align-items: flex-start;
            }
            label {
                margin-bottom: 0.5rem;
            }
            input, select {
                margin-bottom: 1rem;
            }
            button {
                margin-top: 1rem;
            }
        </style>
    </head>
    <body>
        <h1>Quenlo Whisper Engine</h1>

        <h2>)" + rp + ip + R"(</h2>
        <pre>
    curl 127.0.0.1:)" + p + rp + ip + R"( \
    -H "Content-Type: multipart/form-data" \
    -F file="@&lt;file-path&gt;" \
    -F temperature="0.0" \
    -F temperature_inc="0.2" \
    -F no_speech_thold="0.6" \
    -F response_format="json"
        </pre>

        <h2>/load</h2>
        <pre>
    curl 127.0.0.1:)" + p + rp + R"(/load \
    -H "Content-Type: multipart/form-data" \
    -F model="&lt;path-to-model-file&gt;"
        </pre>

        <div>
            <h2>Try it out</h2>
            <form action=")" + rp + ip + R"(" method="POST" enctype="multipart/form-data">
                <label for="file">Choose an audio file:</label>
                <input type="file" id="file" name="file" accept="audio/*" required><br>

                <label for="temperature">Temperature:</label>
                <input type="number" id="temperature" name="temperature" value="0.0" step="0.01" placeholder="e.g., 0.0"><br>

                <label for="response_format">Response Format:</label>
                <select id="response_format" name="response_format">
                    <option value="verbose_json" selected>Verbose JSON</option>
                    <option value="json">JSON</option>
                    <option value="text">Text</option>
                    <option value="srt">SRT</option>
                    <option value="vtt">VTT</option>
                </select><br>

                <button type="submit">Submit</button>
            </form>
        </div>
    </body>
</html>
)";
}

// The request is not looked at: every call answers the same page.
void handle_index(const httplib::Request&, httplib::Response& res, const std::string& index_page) {
    res.status = 200;
    res.set_content(index_page, "text/html");
}
