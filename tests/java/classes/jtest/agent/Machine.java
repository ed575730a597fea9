package jtest.agent;

import com.quen.vantrel.AssetData;

/** An asset record with the fields the native record requires (1 to 5). */
public class Machine extends AssetData {
    public static final int objectID = 4000;
    public String name;
    public String description;
    public String hostname;
    public int port;
    public int ftport;

    public Machine() {}

    public Machine(String name, int port) {
        this.name = name;
        this.hostname = "127.0.0.1";
        this.port = port;
    }
}
